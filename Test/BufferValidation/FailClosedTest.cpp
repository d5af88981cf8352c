// Where the check refuses when its inputs are missing or malformed (no SMRAM
// map, a late-check input lost, a table too small, a region that would wrap),
// and what the library gives back when the driver's entry fails.
#include "BufferFixture.h"

#include <algorithm>
#include <vector>

namespace emu::bufval {
namespace {

TEST(NoSmramMap, EveryBufferIsRefused) {
  struct Row {
    const char *What;
    void (*Setup)(PlatformConfig &);
    const char *Assertion; // the constructor's, when the situation has one
  };
  constexpr const char *kNotFound = "ASSERT_EFI_ERROR (Status = Not Found)";
  const Row Rows[] = {
      {"no access protocol", [](PlatformConfig &C) { C.Protocols.SmmAccess2 = false; }, kNotFound},
      // The pool library asks first; the second of each call is this library's.
      {"LocateProtocol fails", [](PlatformConfig &C) { C.Faults.FailFor("gBS->LocateProtocol", guids::kSmmAccess2, EFI_NOT_FOUND, 2); },
       kNotFound},
      {"the size query fails", [](PlatformConfig &C) { C.Faults.Fail("SmmAccess2->GetCapabilities", EFI_DEVICE_ERROR, 3); },
       "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))"},
      {"the map query fails", [](PlatformConfig &C) { C.Faults.Fail("SmmAccess2->GetCapabilities", EFI_DEVICE_ERROR, 4); },
       "ASSERT_EFI_ERROR (Status = Device Error)"},
      {"the allocation fails", [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 2); },
       "mSmmMemLibInternalSmramRanges != ((void *) 0)"},
      {"the allocation answers NULL", [](PlatformConfig &C) { C.Faults.ReturnNull("gSmst->SmmAllocatePool", 2); },
       "mSmmMemLibInternalSmramRanges != ((void *) 0)"},
      {"a map of zero descriptors", [](PlatformConfig &C) { C.Smram.clear(); }, nullptr},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    PlatformConfig Config;
    R.Setup(Config);
    Rig Rig(Config);
    ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS) << Rig.M.ModuleFault().value_or("");
    EXPECT_EQ(Rig.Global<BOOLEAN>("mSmmMemLibInternalSmramMapValid"), FALSE);
    if (R.Assertion != nullptr) {
      EXPECT_NE(Rig.Console().find(R.Assertion), std::string::npos) << Rig.Console();
    }

    const uint64_t Block = layout::kScratchBase + 0x100;
    const uint64_t Max = Rig.Max();
    for (const auto &[Buffer, Length] : std::vector<std::pair<uint64_t, uint64_t>>{{Block, 36}, {0, 0}, {Max, 1}}) {
      Verdict V = Rig.Check(Buffer, Length);
      EXPECT_FALSE(V.Accepted) << Hex(Buffer);
      EXPECT_EQ(V.Output, NoMapLine(Buffer, Length));
    }
    // Still the limit first.
    EXPECT_EQ(Rig.Check(Max, 2).Output, OverflowLine(Max, 2, Max));

    // As a caller sees it: the block is refused and nothing is stored.
    MOVRA_SMA_CONFIGURE_REQUEST Request{};
    Request.BarHmbxCtl = 0x12345678;
    ASSERT_TRUE(Rig.M.Memory().Write(Block, &Request, sizeof Request));
    ASSERT_TRUE(Rig.M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, Block));
    SmiResult Smi = Rig.M.RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
    EXPECT_EQ(Smi.Statuses, std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER}) << Smi.Fault;
    EXPECT_TRUE(Rig.M.Variables().All().empty());
  }
}

// A late-check input the platform offered but the library could not take:
// from the moment the late checks would have applied, every buffer is
// refused with one line naming what is missing, instead of the checks
// silently finding nothing.
TEST(LateCheckInputLost, EveryBufferIsRefusedFromTheLockOn) {
  constexpr uint64_t kRuntime = 0x2E000000; // read-only runtime code in normal RAM
  constexpr uint64_t kUntested = kUntestedBase + 0x1000;
  constexpr uint64_t kNormal = layout::kScratchBase + 0x100;
  enum Stage { kLoaded, kAfterEndOfDxe, kAfterReadyToLock };
  struct Row {
    const char *What;
    void (*Setup)(PlatformConfig &);
    const char *Missing;
    Stage RefusedFrom;
  };
  const Row Rows[] = {
      {"End-of-DXE notification not registered",
       [](PlatformConfig &C) { C.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmEndOfDxe, EFI_OUT_OF_RESOURCES); },
       "No End-of-DXE notification", kAfterReadyToLock},
      // Nothing tells when the lock comes: End-of-DXE stands in for it.
      {"ready-to-lock notification not registered",
       [](PlatformConfig &C) { C.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmReadyToLock, EFI_OUT_OF_RESOURCES); },
       "No ready-to-lock notification", kAfterEndOfDxe},
      {"neither notification registered",
       [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmRegisterProtocolNotify", EFI_OUT_OF_RESOURCES); },
       "No End-of-DXE or ready-to-lock notification", kLoaded},
      {"GetMemorySpaceMap fails", [](PlatformConfig &C) { C.Faults.Fail("gDS->GetMemorySpaceMap", EFI_DEVICE_ERROR); }, "No GCD memory map",
       kAfterReadyToLock},
      {"the untested-memory snapshot allocation fails",
       [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 3); }, "No untested memory snapshot",
       kAfterReadyToLock},
      {"the attributes table copy fails", [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 4); },
       "No memory attributes table copy", kAfterReadyToLock},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    PlatformConfig Config;
    Config.MemoryAttributesTable = MemoryAttributesTableConfig{};
    Config.MemoryAttributesTable->Entries = {MatEntry(EfiRuntimeServicesCode, kRuntime, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO)};
    R.Setup(Config);
    Rig Rig(Config);
    ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS) << Rig.M.ModuleFault().value_or("");

    for (Stage At : {kLoaded, kAfterEndOfDxe, kAfterReadyToLock}) {
      SCOPED_TRACE(At == kLoaded ? "after load" : At == kAfterEndOfDxe ? "after End-of-DXE" : "after ready-to-lock");
      if (At == kAfterEndOfDxe) {
        ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
      } else if (At == kAfterReadyToLock) {
        ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
      }
      for (uint64_t Buffer : {kUntested, kRuntime, kNormal}) {
        Verdict V = Rig.Check(Buffer, 36);
        if (At >= R.RefusedFrom) {
          EXPECT_FALSE(V.Accepted) << Hex(Buffer);
          EXPECT_EQ(V.Output, RefusedLine(R.Missing, Buffer, 36));
        } else {
          EXPECT_TRUE(V.Accepted) << Hex(Buffer) << " " << V.Output;
        }
      }
    }
    // Earlier checks keep their own lines.
    EXPECT_EQ(Rig.Check(kSmramBase, 36).Output, OverlapLines(kSmramBase, 36, kSmramBase, kSmramSize));

    // As a caller sees it: a block in untested memory is neither stored nor rewritten.
    MOVRA_SMA_CONFIGURE_REQUEST Request{};
    Request.BarHmbxCtl = 0x12345678;
    Request.Status = 0xA5A5A5A5;
    ASSERT_TRUE(Rig.M.Memory().Write(kUntested, &Request, sizeof Request));
    ASSERT_TRUE(Rig.M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, kUntested));
    const MemorySnapshot Before = Rig.M.Memory().Snapshot();
    SmiResult Smi = Rig.M.RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
    EXPECT_EQ(Smi.Statuses, std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER}) << Smi.Fault;
    EXPECT_TRUE(Rig.M.Memory().Diff(Before).empty()) << PhysicalMemory::Format(Rig.M.Memory().Diff(Before));
    EXPECT_TRUE(Rig.M.Variables().All().empty());
  }
}

TEST(AttributesTable, ADescriptorSizeTooSmallForTheReadFieldsIsIgnored) {
  struct Row {
    uint32_t DescriptorSize;
    bool Copied;
  };
  // 40 bytes reach the end of Attribute, the last field the check reads.
  for (const Row R : {Row{24, false}, Row{39, false}, Row{40, true}}) {
    SCOPED_TRACE("DescriptorSize " + std::to_string(R.DescriptorSize));
    PlatformConfig Config;
    Config.MemoryAttributesTable = MemoryAttributesTableConfig{};
    Config.MemoryAttributesTable->DescriptorSize = R.DescriptorSize;
    Config.MemoryAttributesTable->Entries = {
        MatEntry(EfiRuntimeServicesCode, 0x200000000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
        MatEntry(EfiRuntimeServicesData, 0x200100000, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
    };
    Rig Rig(Config);
    ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
    size_t Mark = Rig.Console().size();
    const PoolStats Before = Rig.M.SmmPoolStats();
    ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
    const std::string Output = Rig.TextSince(Mark);

    auto *Copy = Rig.Global<EFI_MEMORY_ATTRIBUTES_TABLE *>("mSmmMemLibMemoryAttributesTable");
    EXPECT_EQ(Copy != nullptr, R.Copied);
    // The untested snapshot is taken either way; the table copy only when safe.
    EXPECT_EQ(Rig.M.SmmPoolStats().TotalAllocations - Before.TotalAllocations, R.Copied ? 2u : 1u);
    EXPECT_TRUE(Rig.M.Breakpoints().empty());
    if (R.Copied) {
      EXPECT_EQ(Output, "");
    } else {
      EXPECT_EQ(std::count(Output.begin(), Output.end(), '\n'), 1) << Output;
      EXPECT_NE(Output.find("DescriptorSize"), std::string::npos) << Output;
    }

    ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
    // With the table ignored the runtime test is skipped; untested memory still refuses.
    EXPECT_EQ(Rig.Check(0x200000000, 1).Accepted, !R.Copied);
    EXPECT_EQ(Rig.Check(kUntestedBase, 1).Output, UntestedLine(kUntestedBase, 1));
  }
}

// A region whose end S + N passes 2^64 reaches the top of the address space;
// wrapped, it would end low and stop refusing buffers above its start.
TEST(RegionEnds, NeverWrapPastTheTopOfTheAddressSpace) {
  constexpr uint64_t High = 0x80000000; // above SMRAM and RAM
  constexpr uint64_t Start = 0x100000000, Probe = 0x200000000;
  struct Row {
    const char *What;
    void (*Setup)(PlatformConfig &);
    bool NeedsLateChecks;
    uint64_t Buffer;
    uint64_t Length;
    std::string Expected; // empty: accepted
  };
  const uint64_t WrapsLow = 0 - (High - 0x40000000); // High + this ends at 0x40000000
  const uint64_t ToTop = 0 - High;                   // ends exactly at 2^64
  const std::vector<Row> Rows = {
      {"SMRAM range past 2^64",
       [](PlatformConfig &C) {
         C.Smram.push_back({High, High, 0 - (High - 0x40000000), 0});
       },
       false, High + 0x10000000, 0x10, OverlapLines(High + 0x10000000, 0x10, High, WrapsLow)},
      {"SMRAM range past 2^64, below its start",
       [](PlatformConfig &C) {
         C.Smram.push_back({High, High, 0 - (High - 0x40000000), 0});
       },
       false, 0x3FFFFFF0, 0x10, ""},
      {"SMRAM range ending at 2^64",
       [](PlatformConfig &C) {
         C.Smram.push_back({High, High, 0 - High, 0});
       },
       false, 0x7FFFFFFFFF, 1, OverlapLines(0x7FFFFFFFFF, 1, High, ToTop)},
      {"GCD descriptor ending at 2^64",
       [](PlatformConfig &C) { C.Gcd.push_back(Gcd(Start, 0 - Start, EfiGcdMemoryTypeReserved, kGcdUntested)); }, true, Probe, 0x10,
       UntestedLine(Probe, 0x10)},
      {"GCD descriptor past 2^64", [](PlatformConfig &C) { C.Gcd.push_back(Gcd(Start, ~0ull, EfiGcdMemoryTypeReserved, kGcdUntested)); },
       true, Probe, 0x10, UntestedLine(Probe, 0x10)},
      {"pages x 4096 is 2^64",
       [](PlatformConfig &C) {
         C.MemoryAttributesTable = MemoryAttributesTableConfig{};
         C.MemoryAttributesTable->Entries = {MatEntry(EfiRuntimeServicesData, Start, 1ull << 52, EFI_MEMORY_RO)};
       },
       true, Probe, 0x10, RuntimeLine(Probe, 0x10)},
      {"pages x 4096 past 2^64",
       [](PlatformConfig &C) {
         C.MemoryAttributesTable = MemoryAttributesTableConfig{};
         C.MemoryAttributesTable->Entries = {MatEntry(EfiRuntimeServicesCode, Start, ~0ull, EFI_MEMORY_RO)};
       },
       true, Probe, 0x10, RuntimeLine(Probe, 0x10)},
      {"PhysicalStart + pages x 4096 past 2^64",
       [](PlatformConfig &C) {
         C.MemoryAttributesTable = MemoryAttributesTableConfig{};
         C.MemoryAttributesTable->Entries = {MatEntry(EfiRuntimeServicesCode, Start, (1ull << 52) - (1ull << 20) + 1, EFI_MEMORY_RO)};
       },
       true, Probe, 0x10, RuntimeLine(Probe, 0x10)},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    PlatformConfig Config;
    R.Setup(Config);
    Rig Rig(Config);
    ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
    if (R.NeedsLateChecks) {
      ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
      ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
    }
    Verdict V = Rig.Check(R.Buffer, R.Length);
    EXPECT_EQ(V.Accepted, R.Expected.empty());
    EXPECT_EQ(V.Output, R.Expected);
    // Below the region's start nothing changes.
    EXPECT_TRUE(Rig.Check(layout::kScratchBase, 36).Accepted);
  }
}

TEST(Destructor, AFailedEntryReleasesTheMapAndCancelsBothNotifications) {
  PlatformConfig Config;
  Config.Faults.Fail("gSmst->SmmInstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  Rig Rig(Config);
  ASSERT_EQ(Rig.M.Load(), EFI_DEVICE_ERROR);

  // Both SMRAM map copies went back: this library's, then the pool library's.
  EXPECT_EQ(Rig.M.SmmPoolStats().Outstanding, 0u);
  EXPECT_EQ(Rig.M.SmmPoolStats().Frees, 2u);
  EXPECT_TRUE(Rig.M.PoolProblems().empty());
  EXPECT_EQ(Rig.Global<EFI_SMRAM_DESCRIPTOR *>("mSmmMemLibInternalSmramRanges"), nullptr);
  EXPECT_EQ(Rig.M.Smm().Database().NotificationCount(), 0u);
  EXPECT_FALSE(Rig.M.Smm().Database().Registered(guids::kSmmEndOfDxe));
  EXPECT_FALSE(Rig.M.Smm().Database().Registered(guids::kSmmReadyToLock));

  // The platform's later signals run nothing of the module.
  const size_t CallsBefore = Rig.M.ServiceCalls().size();
  ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_TRUE(Rig.M.Smm().Database().NotificationsRun().empty());
  EXPECT_EQ(Rig.M.ServiceCalls().size(), CallsBefore) << Rig.M.Services().FormatLog();
  EXPECT_EQ(Rig.Global<BOOLEAN>("mSmmMemLibReadyToLockSignaled"), FALSE);
  EXPECT_EQ(Rig.Global<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>("mSmmMemLibGcdMemSpace"), nullptr);
  EXPECT_FALSE(Rig.M.ModuleFault());
}

} // namespace
} // namespace emu::bufval
