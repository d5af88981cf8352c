// The reviewer's sweeps on every example: faults finds nothing to report on
// the shipped module and sweep no difference from the model, on the host
// build and on the image.
#include "Examples.h"
#include "Commands/Faults.h"
#include "Commands/Sweep.h"
#include "Memory/PhysicalMemory.h"
#include "Scenario/ScenarioParser.h"

#include "Core/Guids.h"
#include "Machine/Machine.h"
#include "Image/ImageLoader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace emu::tool {
namespace {

using test::ExampleNames;
using test::LoadExample;

std::string Listed(const std::vector<std::string> &Lines) {
  std::string Out;
  for (const std::string &L : Lines) {
    Out += L + "\n";
  }
  return Out;
}

class EveryExample : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryExample, FaultsFindNothing) {
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(LoadExample(GetParam(), S, Error)) << Error.ToString();
  FaultsReport Report;
  std::string Why;
  ASSERT_TRUE(RunFaults(S, ModuleChoice::HostBuild(), Report, Why)) << Why;
  EXPECT_GT(Report.CallSites, 0u);
  EXPECT_EQ(Report.Findings(), 0u) << FaultsText(Report);
}

TEST_P(EveryExample, SweepFindsNoMismatch) {
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(LoadExample(GetParam(), S, Error)) << Error.ToString();
  // Far enough either side to reach a block that ends at the edge.
  SweepOptions Options;
  Options.Reach = 40;
  Options.Random = 16;
  SweepReport Report;
  std::string Why;
  ASSERT_TRUE(RunSweep(S, Options, Report, Why)) << Why;
  EXPECT_TRUE(Report.Mismatches.empty()) << Listed(Report.Mismatches);
}

INSTANTIATE_TEST_SUITE_P(Examples, EveryExample, ::testing::ValuesIn(ExampleNames()),
                         [](const auto &Info) { return test::ExampleTestName(Info.param); });

TEST(Sweep, DefaultRaisesBothVerdictsAtEveryKindOfEdge) {
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(LoadExample("(built-in default)", S, Error));
  SweepReport Report;
  std::string Why;
  ASSERT_TRUE(RunSweep(S, SweepOptions(), Report, Why)) << Why;
  // A 36-byte block is refused from 35 bytes below a refusing region's start.
  struct Row {
    const char *Origin;
    SweepVerdict Verdict;
  } Rows[] = {
      {"SMRAM 0 start-36", SweepVerdict::Accepted},
      {"SMRAM 0 start-35", SweepVerdict::Refused},
      {"SMRAM 0 end-1", SweepVerdict::Refused},
      {"SMRAM 0 end+0", SweepVerdict::Accepted},
      {"untested 1 start-35", SweepVerdict::Refused},
      {"read-only runtime 0 end+0", SweepVerdict::Accepted},
      {"register window start+0", SweepVerdict::Accepted},
      {"0+0", SweepVerdict::Refused},
      {"4 GiB+0", SweepVerdict::Refused},
      {"4 GiB-36", SweepVerdict::Accepted},
  };
  for (const Row &R : Rows) {
    auto It = std::find_if(Report.Points.begin(), Report.Points.end(), [&](const SweepPoint &P) { return P.Origin == R.Origin; });
    ASSERT_NE(It, Report.Points.end()) << R.Origin;
    if (!PhysicalMemory::IsEmulated(It->Rbx & 0xFFFFFFFFull, 36)) {
      continue; // under AddressSanitizer the top of the address space is the sanitizer's
    }
    EXPECT_EQ(int(It->Module), int(R.Verdict)) << R.Origin;
  }
  EXPECT_TRUE(Report.Mismatches.empty()) << Listed(Report.Mismatches);
}

// Where an input of the late checks was lost, the module refuses every block
// once they apply, and the model, told what the module was given, agrees.
TEST(Sweep, AgreesWhereTheModuleFailsClosed) {
  // A table whose header claims 2^32-1 entries of 48 bytes: one entry there.
  std::vector<uint8_t> Huge = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 48, 0, 0, 0, 0, 0, 0, 0};
  Huge.resize(16 + 48);
  Huge[16] = 6;         // runtime services data
  Huge[16 + 11] = 0x2E; // at 0x2E000000
  Huge[16 + 24] = 1;    // one page
  Huge[16 + 34] = 0x02; // read-only
  struct Row {
    const char *What;
    void (*Apply)(PlatformConfig &);
    const char *Reason; // of the untested block's refusal; nullptr: the late checks never apply
    bool EveryBlock = true; // every block is refused: the module failed closed
  } Rows[] = {
      {"ready-to-lock not registered",
       [](PlatformConfig &P) { P.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmReadyToLock, EFI_OUT_OF_RESOURCES); },
       "No ready-to-lock notification"},
      {"End-of-DXE not registered",
       [](PlatformConfig &P) { P.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmEndOfDxe, EFI_OUT_OF_RESOURCES); },
       "No End-of-DXE notification"},
      {"neither registered", [](PlatformConfig &P) { P.Faults.Fail("gSmst->SmmRegisterProtocolNotify", EFI_OUT_OF_RESOURCES); },
       "No End-of-DXE or ready-to-lock notification"},
      {"no GCD map", [](PlatformConfig &P) { P.Faults.Fail("gDS->GetMemorySpaceMap", EFI_DEVICE_ERROR); }, "No GCD memory map"},
      {"no snapshot", [](PlatformConfig &P) { P.Faults.ReturnNull("gSmst->SmmAllocatePool", 3); }, "No untested memory snapshot"},
      {"no table copy", [](PlatformConfig &P) { P.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 4); },
       "No memory attributes table copy"},
      {"a table claiming 2^32-1 entries", nullptr, "No memory attributes table copy"},
      // A warning is a success: the service registered the notification, and
      // the late checks apply as on a healthy platform.
      {"ready-to-lock answered with a warning",
       [](PlatformConfig &P) { P.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmReadyToLock, EFI_WARN_STALE_DATA); },
       "In Untested Memory Region", false},
      {"the snapshot's allocation answered with a warning",
       [](PlatformConfig &P) { P.Faults.Fail("gSmst->SmmAllocatePool", EFI_WARN_STALE_DATA, 3); }, "In Untested Memory Region", false},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    Scenario S;
    ScenarioError Error;
    ASSERT_TRUE(LoadExample("(built-in default)", S, Error));
    if (R.Apply != nullptr) {
      R.Apply(S.Platform);
    } else {
      S.Platform.MemoryAttributesTable->Raw = Huge;
    }
    SweepOptions Options;
    Options.Reach = 2;
    SweepReport Report;
    std::string Why;
    ASSERT_TRUE(RunSweep(S, Options, Report, Why)) << Why;
    EXPECT_TRUE(Report.Mismatches.empty()) << Listed(Report.Mismatches);
    auto Untested =
        std::find_if(Report.Points.begin(), Report.Points.end(), [](const SweepPoint &P) { return P.Origin == "untested 1 start+0"; });
    ASSERT_NE(Untested, Report.Points.end());
    if (R.Reason == nullptr) {
      EXPECT_EQ(int(Untested->Module), int(SweepVerdict::Accepted));
      continue;
    }
    EXPECT_EQ(Report.Count(SweepVerdict::Accepted) == 0, R.EveryBlock);
    EXPECT_NE(Untested->Line.find(R.Reason), std::string::npos) << Untested->Line;
  }
}

// Every call on the path a first failure opened is failed in turn: the
// cleanup after a failed registration, the destructors' cancellations and
// frees. The module's own answer holds; what a refused cancellation leaves
// is the injection's doing, reported apart and not counted.
TEST(Faults, DepthTwoFailsTheCleanupPathsToo) {
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(LoadExample("(built-in default)", S, Error)) << Error.ToString();
  FaultsReport Report;
  std::string Why;
  ASSERT_TRUE(RunFaults(S, ModuleChoice::HostBuild(), Report, Why, 2)) << Why;
  EXPECT_EQ(Report.Findings(), 0u) << FaultsText(Report);
  EXPECT_GT(Report.Consequences(), 0u);

  struct Pair {
    const char *First;
    const char *FirstFault;
    const char *Then;
    const char *ThenProtocol;
    const char *Outcome; // the load's status, before the assertion count
    bool Consequences;
  } Pairs[] = {
      // The interface cannot be withdrawn: the driver stays loaded.
      {"SwDispatch2->Register", "EFI_OUT_OF_RESOURCES", "gSmst->SmmUninstallProtocolInterface", "MovraSmmService", "Success", false},
      {"gSmst->SmmLocateProtocol", "EFI_NOT_FOUND", "gSmst->SmmUninstallProtocolInterface", "MovraSmmService", "Success", false},
      // A refused free on the cleanup path leaves the load status as the registration gave it.
      {"SwDispatch2->Register", "EFI_INVALID_PARAMETER", "gSmst->SmmFreePool", "", "Invalid Parameter", false},
      // The destructor's cancellation refused: nothing the module can do.
      {"gSmst->SmmInstallProtocolInterface", "EFI_OUT_OF_RESOURCES", "gSmst->SmmRegisterProtocolNotify", "SmmReadyToLock", "Device Error",
       true},
  };
  for (const Pair &P : Pairs) {
    auto It = std::find_if(Report.Runs.begin(), Report.Runs.end(), [&](const FaultRun &R) {
      return R.Second && R.Site->Service == P.First && R.Site->Fault == P.FirstFault && R.Second->Service == P.Then &&
             R.Second->Protocol == P.ThenProtocol && R.Second->Event == 1;
    });
    ASSERT_NE(It, Report.Runs.end()) << P.First << " then " << P.Then;
    EXPECT_EQ(It->Outcome.substr(0, It->Outcome.find(',')), P.Outcome) << P.First << " then " << P.Then;
    EXPECT_EQ(!It->Consequences.empty(), P.Consequences) << P.First << " then " << P.Then;
  }
  // Each first failure runs too, and a warning is among the statuses.
  EXPECT_TRUE(std::any_of(Report.Runs.begin(), Report.Runs.end(),
                          [](const FaultRun &R) { return !R.Second && R.Site->Fault == "EFI_WARN_STALE_DATA"; }));
}

// A block in the register window keeps nothing the module stores there:
// each failure's outcome is judged by what the module stored, as run shows
// it, so a window block draws no finding of its own.
TEST(Faults, JudgeABlockInTheWindowByWhatTheModuleStored) {
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(ParseScenario(R"({"platform": {"cpuHob": {"sizeOfMemorySpace": 39}},
                                "events": [{"event": "load"}, {"event": "smi", "rbx": "0xFD000000"}]})",
                            "window block", S, Error))
      << Error.ToString();
  if (!PhysicalMemory::IsEmulated(S.Platform.Board.WindowBaseRegister, 36)) {
    GTEST_SKIP() << "this build cannot emulate the window's addresses";
  }
  FaultsReport Report;
  std::string Why;
  ASSERT_TRUE(RunFaults(S, ModuleChoice::HostBuild(), Report, Why)) << Why;
  EXPECT_GT(Report.CallSites, 0u);
  EXPECT_EQ(Report.Findings(), 0u) << FaultsText(Report);
}

TEST(Sweeps, RunOnTheImage) {
  if (LoadedImage::DefaultPath().empty()) {
    GTEST_SKIP() << "this build makes no image";
  }
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(LoadExample("operation-fails.json", S, Error)) << Error.ToString();
  FaultsReport Faults;
  std::string Why;
  ASSERT_TRUE(RunFaults(S, ModuleChoice::ShippedImage(), Faults, Why)) << Why;
  EXPECT_NE(Faults.Module.find("image"), std::string::npos);
  EXPECT_EQ(Faults.Findings(), 0u) << FaultsText(Faults);

  // Each trapped port access of the image costs a signal: a quiet console
  // (refusal lines only) and the values closest to each edge.
  ASSERT_TRUE(LoadExample("(built-in default)", S, Error));
  S.Platform.Board.CmosCells[0x7A] = 0;
  SweepOptions Options;
  Options.Module = ModuleChoice::ShippedImage();
  Options.Reach = 2;
  SweepReport Sweep;
  ASSERT_TRUE(RunSweep(S, Options, Sweep, Why)) << Why;
  EXPECT_GT(Sweep.Count(SweepVerdict::Refused), 0u);
  EXPECT_TRUE(Sweep.Mismatches.empty()) << Listed(Sweep.Mismatches);
}

} // namespace
} // namespace emu::tool
