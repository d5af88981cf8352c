// Where the module's FreePool sends a buffer back, above all inside a
// software SMI after the lock: never to boot services, whether or not the
// pool library's SMRAM copy covers the buffer, and never leaking the
// handler's SMRAM copy.
#include "DriverFixture.h"

#include <functional>
#include <ostream>

namespace emu::drivertest {
namespace {

using FreePoolFn = VOID EFIAPI(VOID *);

constexpr uint64_t kBlockAddress = layout::kScratchBase + 0x5000;

// Setup edits the configuration before the Machine is built from it, so its faults are in place
// while the constructors run during Load(). Name becomes the suffix of the test's name.
struct NoCopy {
  const char *Name;
  std::function<void(PlatformConfig &)> Setup;
};

// Each way the pool library's constructor ends without its SMRAM map copy;
// the validation library's own copy, taken later, is unaffected.
const NoCopy kNoCopy[] = {
    {"AccessProtocolLocateFails", [](PlatformConfig &C) { C.Faults.FailFor("gBS->LocateProtocol", guids::kSmmAccess2, EFI_NOT_FOUND, 1); }},
    {"SizeQueryFails", [](PlatformConfig &C) { C.Faults.Fail("SmmAccess2->GetCapabilities", EFI_DEVICE_ERROR, 1); }},
    {"MapReadFails", [](PlatformConfig &C) { C.Faults.Fail("SmmAccess2->GetCapabilities", EFI_DEVICE_ERROR, 2); }},
    {"AllocationFails", [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 1); }},
    {"AllocationYieldsNoBuffer", [](PlatformConfig &C) { C.Faults.ReturnNull("gSmst->SmmAllocatePool", 1); }},
};

// googletest finds this by argument-dependent lookup and prints the row's name; without it a
// failing row would be shown as raw bytes.
void PrintTo(const NoCopy &C, std::ostream *Os) { *Os << C.Name; }

// From is a length of the service log noted earlier, so the log must not be cleared in between.
// The rfind with position 0 matches only at the start of the name, which makes it a prefix test.
std::vector<std::string> BootServiceCallsSince(Machine &M, size_t From) {
  std::vector<std::string> Found;
  for (size_t N = From; N < M.ServiceCalls().size(); ++N) {
    if (M.ServiceCalls()[N].Service.rfind("gBS->", 0) == 0) {
      Found.push_back(M.ServiceCalls()[N].Service);
    }
  }
  return Found;
}

class PoolWithoutSmramCopy : public ::testing::TestWithParam<NoCopy> {};

TEST_P(PoolWithoutSmramCopy, EverySmiGivesItsCopyBackToTheSmmPool) {
  PlatformConfig Config;
  GetParam().Setup(Config);
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.Services().FormatLog();
  // Shows that the planned fault took effect. With a copy of the map present, the rounds below
  // would pass by the ordinary route and prove nothing about the fallback.
  ASSERT_EQ(*M.Symbol<UINTN>("mSmramRangeCount"), 0u) << "the pool library kept a copy";
  ASSERT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  // Held by value and taken after the platform events, so the comparisons below see only what the
  // SMIs themselves allocate and free.
  const PoolStats Baseline = M.SmmPoolStats();
  const size_t BreakpointsBefore = M.Breakpoints().size();

  // Each round must end at the baseline, so a single leaked copy stops the test at the SMI that
  // lost it instead of blurring into a total.
  for (uint32_t Smi = 0; Smi < 100; ++Smi) {
    SCOPED_TRACE("SMI " + std::to_string(Smi));
    const size_t CallsBefore = M.ServiceCalls().size();
    SmiResult R = RaiseWithBlock(M, kBlockAddress, MakeBlock(0, 0x1000 + Smi, 0x77));
    ASSERT_TRUE(R.Fault.empty()) << R.Fault;
    ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
    ASSERT_EQ(BootServiceCallsSince(M, CallsBefore), std::vector<std::string>{}) << M.Services().FormatLog();
    ASSERT_EQ(M.SmmPoolStats().Outstanding, Baseline.Outstanding);
    ASSERT_EQ(M.SmmPoolStats().OutstandingBytes, Baseline.OutstandingBytes);
  }
  // Equal outstanding counts would also hold if no copy had ever been made; one free for each of
  // the 100 SMIs rules that out.
  EXPECT_EQ(M.SmmPoolStats().Frees - Baseline.Frees, 100u);
  EXPECT_EQ(M.Breakpoints().size(), BreakpointsBefore);
  EXPECT_TRUE(M.PoolProblems().empty()) << M.PoolProblems().front();
}

INSTANTIATE_TEST_SUITE_P(Constructor, PoolWithoutSmramCopy, ::testing::ValuesIn(kNoCopy),
                         [](const ::testing::TestParamInfo<NoCopy> &Info) { return std::string(Info.param.Name); });

TEST(PoolWithoutSmramCopy, WhatTheSmmPoolRefusesIsAssertedAndLeft) {
  PlatformConfig Config;
  kNoCopy[0].Setup(Config);
  // The count comes from a separate default machine, and the + 1 selects the first free inside the
  // SMI. This holds only as long as row 0's setup leaves the number of SmmFreePool calls before
  // that point unchanged.
  Config.Faults.Fail("gSmst->SmmFreePool", EFI_INVALID_PARAMETER, CallsBeforeFirstSmi("gSmst->SmmFreePool") + 1);
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  ASSERT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  const PoolStats Before = M.SmmPoolStats();
  const size_t BreakpointsBefore = M.Breakpoints().size();
  const size_t ConsoleBefore = ConsoleText(M).size();
  const size_t CallsBefore = M.ServiceCalls().size();

  SmiResult R = RaiseWithBlock(M, kBlockAddress, MakeBlock(0, 0x2468, 0));
  ASSERT_TRUE(R.Fault.empty()) << R.Fault;
  EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(BootServiceCallsSince(M, CallsBefore), std::vector<std::string>{}) << M.Services().FormatLog();
  EXPECT_EQ(M.Breakpoints().size() - BreakpointsBefore, 1u);
  // The search starts at ConsoleBefore, so an assertion printed during loading cannot satisfy it.
  EXPECT_NE(ConsoleText(M).find("\nASSERT_EFI_ERROR (Status = Invalid Parameter)\n", ConsoleBefore), std::string::npos)
      << ConsoleText(M).substr(ConsoleBefore);
  // The refused copy stays where it is; nothing else is lost.
  EXPECT_EQ(M.SmmPoolStats().Outstanding, Before.Outstanding + 1);
  // What stays behind is exactly one 36-byte block, the size of the handler's copy.
  EXPECT_EQ(M.SmmPoolStats().OutstandingBytes, Before.OutstandingBytes + kBlockSize);

  // The next SMI frees normally.
  R = RaiseWithBlock(M, kBlockAddress, MakeBlock(0, 0x1357, 0));
  EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(M.SmmPoolStats().Outstanding, Before.Outstanding + 1);
  EXPECT_TRUE(M.PoolProblems().empty());
}

// A copy that does not cover the SMM pool (a descriptor of size 0, a map
// naming only part of SMRAM) is no reason to reach boot services: every
// SMI's copy still goes back to the SMM pool.
TEST(PoolWithPartialSmramCopy, EverySmiGivesItsCopyBackToTheSmmPool) {
  struct Map {
    const char *What;
    EFI_SMRAM_DESCRIPTOR Range;
  };
  const Map Maps[] = {
      {"descriptor of size 0", {layout::kSmramBase, layout::kSmramBase, 0, 0xA}},
      {"range short of the pool", {layout::kSmramBase, layout::kSmramBase, layout::kSmmPool - layout::kSmramBase, 0xA}},
  };
  for (const Map &Case : Maps) {
    SCOPED_TRACE(Case.What);
    PlatformConfig Config;
    Config.Smram = {Case.Range};
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.Services().FormatLog();
    ASSERT_EQ(*M.Symbol<UINTN>("mSmramRangeCount"), 1u);
    ASSERT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
    ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
    const PoolStats Baseline = M.SmmPoolStats();
    const size_t BreakpointsBefore = M.Breakpoints().size();
    const size_t CallsBefore = M.ServiceCalls().size();

    for (uint32_t Smi = 0; Smi < 3; ++Smi) {
      SmiResult R = RaiseWithBlock(M, kBlockAddress, MakeBlock(0, 0x3000 + Smi, 0));
      ASSERT_TRUE(R.Fault.empty()) << R.Fault;
      ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
    }
    EXPECT_EQ(BootServiceCallsSince(M, CallsBefore), std::vector<std::string>{}) << M.Services().FormatLog();
    EXPECT_EQ(M.SmmPoolStats().Outstanding, Baseline.Outstanding);
    EXPECT_EQ(M.SmmPoolStats().Frees - Baseline.Frees, 3u);
    EXPECT_EQ(M.Breakpoints().size(), BreakpointsBefore);
    EXPECT_TRUE(M.PoolProblems().empty()) << M.PoolProblems().front();
  }
}

// FreePool called directly with a buffer of either pool, with and without
// the pool library's copy of the SMRAM map: always the SMM pool.
TEST(FreePool, NeverHandsABufferToBootServices) {
  enum class From { SmmPool, BootPool };
  struct Row {
    const char *What;
    bool Copy;
    From Buffer;
    const char *Service; // the one pool service FreePool calls
    bool Freed;
  };
  const Row Rows[] = {
      {"SMRAM buffer, copy", true, From::SmmPool, "gSmst->SmmFreePool", true},
      {"boot-services buffer, copy: refused and left", true, From::BootPool, "gSmst->SmmFreePool", false},
      {"SMRAM buffer, no copy", false, From::SmmPool, "gSmst->SmmFreePool", true},
      {"boot-services buffer, no copy: refused and left", false, From::BootPool, "gSmst->SmmFreePool", false},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    PlatformConfig Config;
    if (!R.Copy) {
      kNoCopy[0].Setup(Config);
    }
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    ASSERT_EQ(*M.Symbol<UINTN>("mSmramRangeCount") != 0, R.Copy);

    VOID *Buffer = nullptr;
    ASSERT_TRUE(M.Call([&] {
      if (R.Buffer == From::SmmPool) {
        M.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 64, &Buffer);
      } else {
        M.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 64, &Buffer);
      }
    }));
    ASSERT_NE(Buffer, nullptr);
    const PoolStats &Pool = R.Buffer == From::SmmPool ? M.SmmPoolStats() : M.BootPoolStats();
    const uint64_t Held = Pool.Outstanding;
    const size_t BreakpointsBefore = M.Breakpoints().size();
    const size_t CallsBefore = M.ServiceCalls().size();

    FreePoolFn *Free = M.Symbol<FreePoolFn>("FreePool");
    ASSERT_NE(Free, nullptr);
    ASSERT_TRUE(M.Call([&] { Free(Buffer); })) << M.ModuleFault().value_or("");

    ASSERT_EQ(M.ServiceCalls().size(), CallsBefore + 1) << M.Services().FormatLog();
    EXPECT_EQ(M.ServiceCalls().back().Service, R.Service);
    EXPECT_EQ(Pool.Outstanding, R.Freed ? Held - 1 : Held);
    EXPECT_EQ(M.Breakpoints().size() - BreakpointsBefore, R.Freed ? 0u : 1u);
  }
}

} // namespace
} // namespace emu::drivertest
