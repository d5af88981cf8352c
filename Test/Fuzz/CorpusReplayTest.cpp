// Every committed corpus entry and kept finding of each fuzz target, run
// through the target's own checks, and turned into a scenario that the
// emulator must answer the same way. Each input runs in a child process: a broken invariant
// aborts, and the targets keep a machine of their own.
#include "BufferCheckTrial.h"
#include "Scenario/FromFuzz.h"
#include "PlatformTablesTarget.h"
#include "Player/Runner.h"
#include "Scenario/ScenarioParser.h"
#include "ScenarioTarget.h"
#include "SwSmiTarget.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int FuzzBufferCheckOneInput(const uint8_t *Data, size_t Size);

namespace {

namespace fs = std::filesystem;
using namespace emu;

// The committed corpus and the kept findings of one target, and the corpus
// the build made for it.
std::vector<fs::path> InputsOf(const std::string &Target) {
  std::vector<fs::path> Files;
  const fs::path Source = ZULD_SOURCE_DIR;
  for (const fs::path &Folder : {Source / "Fuzz/Corpus" / Target, Source / "Fuzz/Regressions" / Target,
                                 Target == "FuzzScenario" ? fs::path(ZULD_SCENARIO_CORPUS) : fs::path()}) {
    if (!fs::is_directory(Folder)) {
      continue;
    }
    for (const fs::directory_entry &E : fs::directory_iterator(Folder)) {
      if (E.is_regular_file() && E.path().extension() != ".json") {
        Files.push_back(E.path());
      }
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::vector<uint8_t> ReadFile(const fs::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

tool::RunResult RunConverted(const std::string &Target, const fs::path &Input) {
  std::string Json;
  std::string Error;
  if (!tool::ScenarioFromFuzzInput(Target, ReadFile(Input), Input.filename().string(), Json, Error)) {
    ADD_FAILURE() << Input << ": " << Error;
    return {};
  }
  // A kept finding's scenario, committed beside it, is what the converter makes.
  fs::path Kept = Input.string() + ".json";
  if (fs::exists(Kept)) {
    std::vector<uint8_t> Text = ReadFile(Kept);
    EXPECT_EQ(std::string(Text.begin(), Text.end()), Json) << Kept << " is not what from-fuzz makes of its input";
  }
  tool::Scenario S;
  tool::ScenarioError Parse;
  if (!tool::ParseScenario(Json, Input.string(), S, Parse)) {
    ADD_FAILURE() << Parse.ToString() << "\n" << Json;
    return {};
  }
  tool::RunResult R;
  if (!tool::RunScenario(S, tool::RunOptions(), R, Error)) {
    ADD_FAILURE() << Input << ": " << Error;
  }
  return R;
}

std::string Hex(const std::vector<uint8_t> &Bytes) { return tool::HexBytes(Bytes, 0, Bytes.size()); }

// The outcome the target computed and the one the scenario's report shows,
// each as one line, so a difference reads at a glance.
void ExpectSwSmiAgrees(const fs::path &Input) {
  std::vector<uint8_t> Bytes = ReadFile(Input);
  fuzz::SwSmiOutcome Fuzz = fuzz::RunSwSmiInput(Bytes.data(), Bytes.size());
  fuzz::ReleaseSwSmiMachine();
  if (Fuzz.Rejected != fuzz::SwSmiReject::None) {
    return; // never ran: nothing to replay
  }
  std::string Expected = tool::Hex(Fuzz.Status) + (Fuzz.After ? " block " + Hex({Fuzz.After->begin(), Fuzz.After->end()}) : "") +
                         (Fuzz.Stored ? " stored " + Hex(*Fuzz.Stored) : "");
  tool::RunResult R = RunConverted("FuzzSwSmi", Input);
  ASSERT_EQ(R.Events.size(), 4u) << Input;
  const tool::EventResult &Smi = R.Events[3];
  ASSERT_TRUE(Smi.Status.has_value()) << Input << ": " << Smi.Note;
  std::string Got = tool::Hex(*Smi.Status) + (Fuzz.After && Smi.Block ? " block " + Hex(Smi.Block->After) : "") +
                    (R.Variables.empty() ? "" : " stored " + Hex(R.Variables[0].Data));
  EXPECT_EQ(Got, Expected) << Input;
}

void ExpectPlatformTablesAgrees(const fs::path &Input) {
  std::vector<uint8_t> Bytes = ReadFile(Input);
  fuzz::PlatformTablesOutcome Fuzz = fuzz::RunPlatformTablesInput(Bytes.data(), Bytes.size());
  fuzz::ReleasePlatformTablesMachine();
  if (Fuzz.Rejected != fuzz::TablesReject::None) {
    return;
  }
  std::string Expected = "load " + tool::Hex(Fuzz.Load) + ", SMRAM " + tool::Hex(Fuzz.SmramSmi) + ", probe " + tool::Hex(Fuzz.ProbeSmi) +
                         " " + Hex({Fuzz.ProbeAfter.begin(), Fuzz.ProbeAfter.end()});
  tool::RunResult R = RunConverted("FuzzPlatformTables", Input);
  ASSERT_EQ(R.Events.size(), 5u) << Input;
  auto Status = [](const tool::EventResult &E) { return E.Status ? tool::Hex(*E.Status) : "none (" + E.Note + ")"; };
  std::string Got = "load " + Status(R.Events[0]) + ", SMRAM " + Status(R.Events[3]) + ", probe " + Status(R.Events[4]) + " " +
                    (R.Events[4].Block ? Hex(R.Events[4].Block->After) : "");
  EXPECT_EQ(Got, Expected) << Input;
}

// Each SMI of the scenario asks the check about the 36 bytes at EBX after
// the events before it: the handler must refuse with the model's line or go
// on to succeed, which also shows that the planned failures fell where the
// trial put them.
void ExpectBufferCheckReplays(const fs::path &Input) {
  std::vector<uint8_t> Bytes = ReadFile(Input);
  const agreement::Trial T = agreement::DecodeTrial(Bytes.data(), Bytes.size());
  tool::RunResult R = RunConverted("FuzzBufferCheck", Input);
  ASSERT_FALSE(R.Events.empty()) << Input;
  PlatformDelivery SoFar = T.Delivered;
  SoFar.Events.clear();
  for (const tool::EventResult &E : R.Events) {
    if (E.Kind == tool::EventKind::EndOfDxe || E.Kind == tool::EventKind::ReadyToLock) {
      ASSERT_LT(SoFar.Events.size(), T.Delivered.Events.size()) << Input;
      SoFar.Events.push_back(T.Delivered.Events[SoFar.Events.size()]);
    }
    if (E.Kind != tool::EventKind::Smi) {
      continue;
    }
    const BufferRuling Ruling = RuleOnBuffer(T.Platform, SoFar, E.Rbx, 36);
    // The check's own lines; the handler's pool may assert too, where the
    // trial's SMRAM map leaves the pool outside it.
    std::string Console;
    for (const std::string &Line : E.Console) {
      if (Line.rfind("SmmIsBufferOutsideSmmValid", 0) == 0) {
        Console += Line + "\n";
      }
    }
    const bool Accepted = Ruling.Verdict == BufferVerdict::Accepted;
    EXPECT_EQ(tool::Hex(E.Status.value_or(~0ull)), tool::Hex(Accepted ? EFI_SUCCESS : EFI_INVALID_PARAMETER))
        << Input << ", event " << E.Index << " " << E.Label << ": " << E.Note;
    EXPECT_EQ(Console, Ruling.Line) << Input << ", event " << E.Index << " " << E.Label;
  }
  EXPECT_EQ(SoFar.Events.size(), T.Delivered.Events.size()) << Input;
}

// Runs Body in a child that must exit 0; an aborted invariant fails the test.
template <class Fn> void InChild(const fs::path &Input, Fn Body) {
  EXPECT_EXIT(
      {
        dup2(2, 1); // the child's failures show in the parent's message
        Body(Input);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << Input;
}

void Replay(const std::string &Target, void (*Body)(const fs::path &)) {
  std::vector<fs::path> Inputs = InputsOf(Target);
  ASSERT_FALSE(Inputs.empty()) << "no committed corpus for " << Target;
  for (const fs::path &Input : Inputs) {
    InChild(Input, Body);
  }
}

TEST(CorpusReplay, SwSmiInputsKeepTheirInvariantsAndReplayAsScenarios) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Replay("FuzzSwSmi", ExpectSwSmiAgrees);
}

// A FuzzScenario input is a scenario: the target's run (which stops on any
// finding) and the one of what from-fuzz prints must show the same.
void ExpectScenarioReplays(const fs::path &Input) {
  std::vector<uint8_t> Bytes = ReadFile(Input);
  fuzz::RunScenarioInput(Bytes.data(), Bytes.size());
  fuzz::ScenarioOutcome Fuzz = fuzz::PlayScenarioInput(Bytes.data(), Bytes.size());
  fuzz::ReleaseScenarioMachine();
  ASSERT_TRUE(Fuzz.Ran) << Input << ": " << fuzz::ScenarioRejectName(Fuzz.Decode.Reject) << " " << Fuzz.Decode.Why << Fuzz.Error;
  tool::RunResult R = RunConverted("FuzzScenario", Input);
  ASSERT_EQ(R.Events.size(), Fuzz.Result.Events.size()) << Input;
  for (size_t I = 0; I < R.Events.size(); ++I) {
    const tool::EventResult &A = Fuzz.Result.Events[I];
    const tool::EventResult &B = R.Events[I];
    EXPECT_EQ(B.Status.value_or(~0ull), A.Status.value_or(~0ull)) << Input << ", event " << I + 1;
    EXPECT_EQ(B.Console, A.Console) << Input << ", event " << I + 1;
  }
  EXPECT_TRUE(R.Findings.empty()) << Input;
}

TEST(CorpusReplay, ScenarioInputsRunCleanAndReplayAsTheirScenarios) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Replay("FuzzScenario", ExpectScenarioReplays);
}

TEST(CorpusReplay, PlatformTablesInputsKeepTheirInvariantsAndReplayAsScenarios) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Replay("FuzzPlatformTables", ExpectPlatformTablesAgrees);
}

TEST(CorpusReplay, BufferCheckInputsAgreeWithTheModelAndReplayAsScenarios) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Replay("FuzzBufferCheck", [](const fs::path &Input) {
    std::vector<uint8_t> Bytes = ReadFile(Input);
    FuzzBufferCheckOneInput(Bytes.data(), Bytes.size());
    agreement::ReleaseSharedTrialMachine();
    ExpectBufferCheckReplays(Input);
  });
}

} // namespace
