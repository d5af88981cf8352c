// What End-of-DXE records, what ready-to-lock switches on, and the order of
// the checks once both have happened.
#include "BufferFixture.h"
#include "Model/BufferRules.h"

#include <cstring>
#include <vector>

namespace emu::bufval {
namespace {

// Cacheability bits mixed into some descriptors to show that they have no influence on whether a
// region is recorded.
constexpr uint64_t kCache = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE;
constexpr uint64_t kPage = 4096;

struct Case {
  const char *What;
  uint64_t Buffer;
  uint64_t Length;
  std::string Expected; // empty: accepted
};

// Checks the buffers against the rig in its present state and raises no signals itself, so the
// caller must have loaded the module and sent whatever signals the expected lines depend on. An
// accepted buffer must also print nothing.
void ExpectCases(Rig &Rig, const std::vector<Case> &Cases) {
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Verdict V = Rig.Check(C.Buffer, C.Length);
    EXPECT_EQ(V.Accepted, C.Expected.empty());
    EXPECT_EQ(V.Output, C.Expected);
  }
}

TEST(UntestedMemory, OnlyReservedPresentInitialisedUntestedIsRecorded) {
  struct Row {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
    bool Recorded;
  };
  // The rows lie 0x10000 apart and are at most 0x2000 long, so a probe near the start of one
  // cannot touch its neighbour.
  constexpr uint64_t Base = 0x100000000;
  // A row qualifies when its type is reserved, the present and initialised bits are set and the
  // tested bit is clear. Further capability bits such as runtime, cacheability or XP do not
  // matter. Three of the eight rows pass: the first, the second and the last.
  std::vector<Row> Rows = {
      {Gcd(Base + 0x00000, 0x1000, EfiGcdMemoryTypeReserved, kGcdUntested), true},
      {Gcd(Base + 0x10000, 0x1000, EfiGcdMemoryTypeReserved, kGcdUntested | kCache | EFI_MEMORY_RUNTIME), true},
      {Gcd(Base + 0x20000, 0x1000, EfiGcdMemoryTypeReserved, kGcdTested), false},
      {Gcd(Base + 0x30000, 0x1000, EfiGcdMemoryTypeReserved, EFI_MEMORY_PRESENT | kCache), false},
      {Gcd(Base + 0x40000, 0x1000, EfiGcdMemoryTypeReserved, EFI_MEMORY_INITIALIZED), false},
      {Gcd(Base + 0x50000, 0x1000, EfiGcdMemoryTypeSystemMemory, kGcdUntested | kCache), false},
      {Gcd(Base + 0x60000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kGcdUntested), false},
      {Gcd(Base + 0x70000, 0x2000, EfiGcdMemoryTypeReserved, kGcdUntested | EFI_MEMORY_XP), true},
  };
  PlatformConfig Config;
  // The default map has an untested region of its own, which would add to the count and shift the
  // slots compared below.
  Config.Gcd.clear();
  for (size_t I = 0; I < Rows.size(); ++I) {
    // Fields the filter never reads are still copied whole.
    Rows[I].Descriptor.Attributes = 0x1000 + I;
    // The handles are made-up numbers that differ per row, so a slot filled from the wrong
    // descriptor, or one with a field left out, fails the byte comparison.
    Rows[I].Descriptor.ImageHandle = reinterpret_cast<EFI_HANDLE>(0xA000 + I);
    Rows[I].Descriptor.DeviceHandle = reinterpret_cast<EFI_HANDLE>(0xB000 + I);
    Config.Gcd.push_back(Rows[I].Descriptor);
  }
  Rig Rig(Config);
  ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
  ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
  // The snapshot already exists after End-of-DXE. This signal is needed for the Check calls at the
  // end of the test, which would otherwise accept the recorded regions too.
  ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);

  auto *Snapshot = Rig.Global<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>("mSmmMemLibGcdMemSpace");
  const UINTN Count = Rig.Global<UINTN>("mSmmMemLibGcdMemSpaceCount");
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Expected;
  for (const Row &R : Rows) {
    if (R.Recorded) {
      Expected.push_back(R.Descriptor);
    }
  }
  // Fatal because the loop below uses Count to index Expected, and a larger count would run past
  // its end.
  ASSERT_EQ(Count, Expected.size());
  EXPECT_TRUE(InSmram(Snapshot));
  for (size_t I = 0; I < Count; ++I) {
    EXPECT_EQ(std::memcmp(&Snapshot[I], &Expected[I], sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR)), 0) << "slot " << I;
  }
  // The GCD map went back to boot services.
  EXPECT_EQ(Rig.M.BootPoolStats().Outstanding, 0u);

  for (const Row &R : Rows) {
    const uint64_t At = R.Descriptor.BaseAddress + 0x10;
    Verdict V = Rig.Check(At, 0x10);
    EXPECT_EQ(V.Accepted, !R.Recorded) << Hex(R.Descriptor.BaseAddress);
    EXPECT_EQ(V.Output, R.Recorded ? UntestedLine(At, 0x10) : "");
  }
}

TEST(UntestedMemory, EdgesOfARecordedRegionAfterReadyToLock) {
  // The default map reserves the top 16 MiB of RAM as untested; no attributes table.
  constexpr uint64_t S = kUntestedBase, N = kUntestedSize;
  Rig Rig;
  ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
  ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
  // With a single recorded region, the refusals below can only come from the one whose edges are
  // being tested.
  ASSERT_EQ(Rig.Global<UINTN>("mSmmMemLibGcdMemSpaceCount"), 1u);
  // The region is half open, from S up to but not including S + N. That is why a zero-length
  // buffer is refused at S and accepted at S + N, and why 36 bytes ending at S pass while 37 bytes
  // from the same start touch its first byte.
  ExpectCases(Rig, {
                       {"starts at S", S, 36, UntestedLine(S, 36)},
                       {"starts inside", S + 0x123456, 1, UntestedLine(S + 0x123456, 1)},
                       {"last byte of the region", S + N - 1, 1, UntestedLine(S + N - 1, 1)},
                       {"ends at S", S - 36, 36, ""},
                       {"one byte longer", S - 36, 37, UntestedLine(S - 36, 37)},
                       {"zero length at S", S, 0, UntestedLine(S, 0)},
                       {"zero length at S + N", S + N, 0, ""},
                       {"starts at S + N", S + N, 0x1000, ""},
                       {"encloses the region", S - 0x1000, N + 0x2000, UntestedLine(S - 0x1000, N + 0x2000)},
                       {"normal RAM is still fine", layout::kScratchBase, 36, ""},
                   });
}

TEST(RuntimeRegions, ReadOnlyRuntimeEntriesRefuseWhateverTheStride) {
  constexpr uint64_t Base = 0x200000000;
  // Only the last two entries should refuse: the type must be runtime code or data, and the
  // read-only attribute must be set. The runtime attribute does not make up for another type, as
  // the boot services and reserved entries show.
  const std::vector<EFI_MEMORY_DESCRIPTOR> Entries = {
      MatEntry(EfiRuntimeServicesCode, Base + 0x00000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_XP),
      MatEntry(EfiBootServicesCode, Base + 0x10000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
      MatEntry(EfiConventionalMemory, Base + 0x20000, 4, EFI_MEMORY_RO),
      MatEntry(EfiReservedMemoryType, Base + 0x30000, 4, EFI_MEMORY_RO | EFI_MEMORY_RUNTIME),
      MatEntry(EfiRuntimeServicesData, Base + 0x40000, 2, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP),
      MatEntry(EfiRuntimeServicesCode, Base + 0x50000, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
  };
  // Entry lengths are in 4 KiB pages, so the two data pages end at 0x200042000 and the three code
  // pages at 0x200053000. Both ends are exclusive.
  const uint64_t Data = Base + 0x40000, DataEnd = Data + 2 * kPage;
  const uint64_t Code = Base + 0x50000, CodeEnd = Code + 3 * kPage;
  const std::vector<Case> Cases = {
      {"runtime code without RO", Base + 0x10, 0x10, ""},
      {"boot services code with RO", Base + 0x10010, 0x10, ""},
      {"conventional memory with RO", Base + 0x20010, 0x10, ""},
      {"reserved with RO", Base + 0x30010, 0x10, ""},
      {"read-only runtime data", Data + 0x10, 0x10, RuntimeLine(Data + 0x10, 0x10)},
      {"last byte of runtime data", DataEnd - 1, 1, RuntimeLine(DataEnd - 1, 1)},
      {"starts at PhysicalStart + pages x 4096", DataEnd, 0x10, ""},
      {"ends at read-only runtime code", Code - 0x10, 0x10, ""},
      {"reaches read-only runtime code", Code - 0x10, 0x11, RuntimeLine(Code - 0x10, 0x11)},
      {"last page of runtime code", CodeEnd - kPage, kPage, RuntimeLine(CodeEnd - kPage, kPage)},
      {"starts at its end", CodeEnd, kPage, ""},
  };
  // The descriptor structure takes 40 bytes, and larger sizes leave a gap after each entry. Code
  // that stepped by the structure size would go wrong from the second entry on: with a stride of
  // 48 the fifth entry lies at offset 208, not 176. The refusing entries come last, so such an
  // error shows up. A size of 44 also places some entries off an 8-byte boundary.
  for (uint32_t Size : {40u, 44u, 48u, 64u}) {
    SCOPED_TRACE("DescriptorSize " + std::to_string(Size));
    PlatformConfig Config;
    Config.MemoryAttributesTable = MemoryAttributesTableConfig{};
    Config.MemoryAttributesTable->DescriptorSize = Size;
    Config.MemoryAttributesTable->Entries = Entries;
    Rig Rig(Config);
    ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
    // Taken after load, so that the allocations made for the SMRAM map do not count in the
    // difference below.
    const PoolStats Before = Rig.M.SmmPoolStats();
    ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
    ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);

    // The copy is the table's header and entries, byte for byte, in SMRAM:
    // with the default map's one untested descriptor beside it.
    auto *Copy = Rig.Global<EFI_MEMORY_ATTRIBUTES_TABLE *>("mSmmMemLibMemoryAttributesTable");
    ASSERT_NE(Copy, nullptr);
    EXPECT_TRUE(InSmram(Copy));
    // The table header is four 32-bit fields, 16 bytes. Six entries of 40 bytes make 256 bytes in
    // total, and of 64 bytes 400, so the gaps between entries are part of the copy.
    const uint64_t TableBytes = 16 + Entries.size() * Size;
    EXPECT_EQ(std::memcmp(Copy, reinterpret_cast<const void *>(layout::kMemoryAttributesTable), TableBytes), 0);
    EXPECT_EQ(Rig.M.SmmPoolStats().OutstandingBytes - Before.OutstandingBytes, TableBytes + sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR));

    ExpectCases(Rig, Cases);
  }
}

// Builds a machine whose untested region and read-only runtime region are
// known, to watch which of the late checks apply when.
struct LateRig {
  static constexpr uint64_t kRuntime = 0x200000000;
  // One page into the untested region and also within the first 16 pages, which the second table
  // entry covers. Both late checks match here, so the expected line shows which one ran first.
  static constexpr uint64_t kUntested = kUntestedBase + 0x1000;

  static PlatformConfig Config() {
    PlatformConfig C;
    C.MemoryAttributesTable = MemoryAttributesTableConfig{};
    C.MemoryAttributesTable->Entries = {
        MatEntry(EfiRuntimeServicesCode, kRuntime, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
        // Also inside the untested region: the untested test comes first.
        MatEntry(EfiRuntimeServicesData, kUntestedBase, 16, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
    };
    return C;
  }

  // Used at the points where the late checks must not yet have any effect. Both buffers lie in
  // regions that ExpectRefused later expects to be refused, so the same addresses are tested
  // before and after.
  static void ExpectAccepted(Rig &Rig) {
    ExpectCases(Rig, {{"untested memory", kUntested, 36, ""}, {"read-only runtime code", kRuntime, 36, ""}});
  }

  static void ExpectRefused(Rig &Rig) {
    ExpectCases(Rig, {{"untested memory", kUntested, 36, UntestedLine(kUntested, 36)},
                      {"read-only runtime code", kRuntime, 36, RuntimeLine(kRuntime, 36)}});
  }
};

TEST(CheckOrder, NothingLateAppliesBeforeReadyToLock) {
  Rig Rig(LateRig::Config());
  ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
  LateRig::ExpectAccepted(Rig);
  ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
  // Shows that the table has already been copied, so the acceptance below is due to the
  // outstanding ready-to-lock signal and not to missing data.
  ASSERT_NE(Rig.Global<EFI_MEMORY_ATTRIBUTES_TABLE *>("mSmmMemLibMemoryAttributesTable"), nullptr);
  LateRig::ExpectAccepted(Rig);
  ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
  LateRig::ExpectRefused(Rig);
}

// Locked before End-of-DXE, the snapshots are empty: every buffer is refused
// with its line until they are taken, the first checks still deciding first.
TEST(CheckOrder, ReadyToLockBeforeEndOfDxeRefusesUntilTheSnapshots) {
  Rig Rig(LateRig::Config());
  ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
  ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
  const uint64_t Max = Rig.Max();
  const char *Missing = "No End-of-DXE snapshot yet";
  const std::vector<Case> Locked = {
      {"ordinary RAM", layout::kScratchBase, 36, RefusedLine(Missing, layout::kScratchBase, 36)},
      {"untested memory", LateRig::kUntested, 36, RefusedLine(Missing, LateRig::kUntested, 36)},
      {"read-only runtime code", LateRig::kRuntime, 36, RefusedLine(Missing, LateRig::kRuntime, 36)},
      {"zero length", layout::kScratchBase, 0, RefusedLine(Missing, layout::kScratchBase, 0)},
      {"SMRAM first", kSmramBase, 36, OverlapLines(kSmramBase, 36, kSmramBase, kSmramSize)},
      {"the limit first", Max, 2, OverflowLine(Max, 2, Max)},
  };
  ExpectCases(Rig, Locked);
  // The model sweep and the fuzzers hold the module to says the same.
  PlatformDelivery Delivered;
  Delivered.Events.push_back({PlatformEvent::ReadyToLock});
  const BufferRuleInput Rules = RulesFor(LateRig::Config(), Delivered);
  for (const Case &C : Locked) {
    EXPECT_EQ(RuleOnBuffer(Rules, C.Buffer, C.Length).Line, C.Expected) << C.What;
  }
  Delivered.Events.push_back({PlatformEvent::EndOfDxe});
  EXPECT_EQ(RuleOnBuffer(RulesFor(LateRig::Config(), Delivered), layout::kScratchBase, 36).Verdict, BufferVerdict::Accepted);

  ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
  LateRig::ExpectRefused(Rig);
  ExpectCases(Rig, {{"ordinary RAM", layout::kScratchBase, 36, ""}});
}

TEST(CheckOrder, EarlierChecksDecideFirst) {
  PlatformConfig Config = LateRig::Config();
  // SMRAM reported by GCD as untested and covered by a read-only runtime entry too.
  for (EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : Config.Gcd) {
    // Relies on the default GCD map having a descriptor that starts exactly at the SMRAM base. If
    // none did, nothing would change here and the count of two asserted below would fail.
    if (D.BaseAddress == kSmramBase) {
      D.Capabilities = kGcdUntested | kCache;
    }
  }
  // Dividing by the page size gives an entry that covers the whole SMRAM range, so a buffer inside
  // it meets the SMRAM, untested and read-only runtime conditions together.
  Config.MemoryAttributesTable->Entries.push_back(MatEntry(EfiRuntimeServicesData, kSmramBase, kSmramSize / kPage, EFI_MEMORY_RO));
  Rig Rig(Config);
  ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
  ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
  // One is the default untested region and the other the altered SMRAM descriptor. Without the
  // second, the SMRAM case would not prove any order against the untested check.
  ASSERT_EQ(Rig.Global<UINTN>("mSmmMemLibGcdMemSpaceCount"), 2u);
  const uint64_t Max = Rig.Max();
  ExpectCases(
      Rig, {
               {"SMRAM before untested memory", kSmramBase + 0x100, 0x10, OverlapLines(kSmramBase + 0x100, 0x10, kSmramBase, kSmramSize)},
               {"untested memory before read-only runtime", kUntestedBase, 0x10, UntestedLine(kUntestedBase, 0x10)},
               {"the limit before everything", Max, 2, OverflowLine(Max, 2, Max)},
           });
}

// A failure at End-of-DXE leaves its snapshot empty; only allocation failures
// assert. An input that was there but could not be taken makes every buffer
// refused after ready-to-lock; one that simply holds nothing refuses nothing.
TEST(EndOfDxe, WhatCouldNotBeTakenStaysEmpty) {
  struct Row {
    const char *What;
    void (*Setup)(PlatformConfig &);
    const char *Assertion; // expression text, or nullptr for none
    // Counts requests during End-of-DXE, including those that fail. A failed snapshot allocation
    // therefore gives 1 here while ExpectCount stays 0.
    size_t ExpectAllocations;
    UINTN ExpectCount;
    const char *Missing; // named by every refusal after ready-to-lock, or nullptr
  };
  // The last argument of Fail selects which call fails. The first two pool allocations happen
  // during load, for the SMRAM map copies, so number 3 is the untested snapshot and number 4 the
  // attributes table copy. An added allocation earlier in the module would shift these numbers.
  const Row Rows[] = {
      {"no descriptor qualifies: no zero-byte request",
       [](PlatformConfig &C) {
         // Marking the reserved descriptors as tested disqualifies them all. The map is still
         // read, but with nothing to record no allocation may be requested.
         for (EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : C.Gcd) {
           if (D.GcdMemoryType == EfiGcdMemoryTypeReserved) {
             D.Capabilities |= EFI_MEMORY_TESTED;
           }
         }
       },
       nullptr, 0, 0, nullptr},
      {"an empty GCD map", [](PlatformConfig &C) { C.Gcd.clear(); }, nullptr, 0, 0, nullptr},
      {"GetMemorySpaceMap fails", [](PlatformConfig &C) { C.Faults.Fail("gDS->GetMemorySpaceMap", EFI_OUT_OF_RESOURCES); }, nullptr, 0, 0,
       "No GCD memory map"},
      {"the snapshot allocation fails", [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 3); },
       "mSmmMemLibGcdMemSpace != ((void *) 0)", 1, 0, "No untested memory snapshot"},
      {"the table copy fails",
       [](PlatformConfig &C) {
         // The default configuration has no attributes table, and without one there would be no
         // fourth allocation to fail.
         C.MemoryAttributesTable = LateRig::Config().MemoryAttributesTable;
         C.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 4);
       },
       "mSmmMemLibMemoryAttributesTable != ((void *) 0)", 2, 1, "No memory attributes table copy"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    PlatformConfig Config;
    R.Setup(Config);
    Rig Rig(Config);
    ASSERT_EQ(Rig.M.Load(), EFI_SUCCESS);
    size_t Mark = Rig.Console().size();
    // Mark and this index are both taken after load, so the console text and calls examined below
    // belong to End-of-DXE alone.
    const size_t CallsBefore = Rig.M.ServiceCalls().size();
    ASSERT_EQ(Rig.M.SignalEndOfDxe(), EFI_SUCCESS);
    const std::string Output = Rig.TextSince(Mark);

    size_t Allocations = 0;
    for (size_t I = CallsBefore; I < Rig.M.ServiceCalls().size(); ++I) {
      // Counting logged calls catches refused requests as well. The comparison yields 0 or 1,
      // which is added to the sum.
      Allocations += Rig.M.ServiceCalls()[I].Service == "gSmst->SmmAllocatePool";
    }
    EXPECT_EQ(Allocations, R.ExpectAllocations);
    if (R.Assertion == nullptr) {
      EXPECT_TRUE(Rig.M.Breakpoints().empty());
      EXPECT_EQ(Output, "");
    } else {
      // One assertion is reported and the handler still returns to the signal, so execution goes
      // on past it and the state checks below describe what is left afterwards.
      EXPECT_EQ(Rig.M.Breakpoints().size(), 1u);
      EXPECT_NE(Output.find("ASSERT [ZuldMovraSmm] "), std::string::npos) << Output;
      EXPECT_NE(Output.find(R.Assertion), std::string::npos) << Output;
    }
    EXPECT_EQ(Rig.Global<UINTN>("mSmmMemLibGcdMemSpaceCount"), R.ExpectCount);
    // Null in all rows: either the platform offers no table, or its copy is the allocation that
    // fails.
    EXPECT_EQ(Rig.Global<EFI_MEMORY_ATTRIBUTES_TABLE *>("mSmmMemLibMemoryAttributesTable"), nullptr);
    // The temporary GCD map must be given back on the failure paths too, including when the
    // snapshot allocation fails after the map was fetched.
    EXPECT_EQ(Rig.M.BootPoolStats().Outstanding, 0u);

    ASSERT_EQ(Rig.M.SignalReadyToLock(), EFI_SUCCESS);
    // A lost input outranks the region's own line. In the table copy row the untested snapshot was
    // taken and holds one region, yet a buffer there is expected to be refused with the
    // missing-input line. The length 36 is fixed here and must match the cases below.
    auto Unless = [&](uint64_t At, const std::string &Otherwise) {
      return R.Missing != nullptr ? RefusedLine(R.Missing, At, 36) : Otherwise;
    };
    // When nothing was lost, the first buffer is accepted if no region was recorded. The second is
    // then accepted too, because no attributes table copy exists to refuse it.
    ExpectCases(Rig, {{"default untested region", kUntestedBase, 36,
                       Unless(kUntestedBase, R.ExpectCount != 0 ? UntestedLine(kUntestedBase, 36) : "")},
                      {"read-only runtime code", LateRig::kRuntime, 36, Unless(LateRig::kRuntime, "")}});
  }
}

} // namespace
} // namespace emu::bufval
