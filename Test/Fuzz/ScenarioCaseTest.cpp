// FuzzScenario's inputs against the scenarios they stand for: an example
// encoded and decoded plays as the example does, what from-fuzz prints of an
// input reads back to the same input, and hostile bytes decode to a scenario
// the machine takes or to nothing.
#include "ScenarioCase.h"
#include "Scenario/ScenarioParser.h"
#include "Scenario/ScenarioWriter.h"

#include "Player/Runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace emu;

std::vector<fs::path> Examples() {
  std::vector<fs::path> Files;
  for (const fs::directory_entry &E : fs::directory_iterator(fs::path(ZULD_SOURCE_DIR) / "Scenarios")) {
    if (E.path().extension() == ".json") {
      Files.push_back(E.path());
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

// What a report shows of a run, apart from the scenario's own words.
std::string Outcome(const tool::RunResult &R) {
  std::string Text;
  for (const tool::EventResult &E : R.Events) {
    Text += std::to_string(E.Index) + " " + tool::EventKindName(E.Kind) + " " + (E.Status ? tool::Hex(*E.Status) : "none") + " " + E.Note +
            "\n";
    for (const std::string &Line : E.Console) {
      Text += "  | " + Line + "\n";
    }
    if (E.Block) {
      Text += "  block " + tool::HexBytes(E.Block->After, 0, E.Block->After.size()) + "\n";
    }
    Text += "  calls " + std::to_string(E.Calls.size()) + ", writes " + std::to_string(E.Writes.size()) + "\n";
  }
  for (const tool::VariableResult &V : R.Variables) {
    Text += "variable " + V.Name + " " + tool::HexBytes(V.Data, 0, V.Data.size()) + "\n";
  }
  for (const tool::UartResult &U : R.Uarts) {
    Text += "uart " + U.State + " " + U.Current + "\n";
  }
  for (const tool::Finding &F : R.Findings) {
    Text += "finding " + tool::FindingLine(F) + "\n";
  }
  Text += "pool " + std::to_string(R.PoolBalance) + "\n";
  return Text;
}

tool::RunResult Played(const tool::Scenario &S) {
  tool::RunResult R;
  std::string Error;
  EXPECT_TRUE(tool::RunScenario(S, tool::RunOptions(), R, Error)) << S.Source << ": " << Error;
  return R;
}

// The input from-fuzz would print, read back and encoded again.
std::vector<uint8_t> ThroughJson(const tool::Scenario &Decoded, std::string &Json) {
  Json = tool::ScenarioJsonText(Decoded);
  tool::Scenario Read;
  tool::ScenarioError Error;
  if (!tool::ParseScenario(Json, "from-fuzz", Read, Error)) {
    ADD_FAILURE() << Error.ToString() << "\n" << Json;
    return {};
  }
  return fuzz::EncodeScenario(Read);
}

TEST(ScenarioCase, EveryExamplePlaysAsItsInputAndReadsBackFromItsJson) {
  std::vector<fs::path> Files = Examples();
  ASSERT_FALSE(Files.empty());
  for (const fs::path &File : Files) {
    tool::Scenario Example;
    tool::ScenarioError Parse;
    ASSERT_TRUE(tool::LoadScenarioFile(File.string(), Example, Parse)) << Parse.ToString();
    const std::vector<uint8_t> Input = fuzz::EncodeScenario(Example);
    tool::Scenario Decoded;
    const fuzz::ScenarioDecode D = fuzz::DecodeScenario(Input.data(), Input.size(), Decoded);
    ASSERT_EQ(D.Reject, fuzz::ScenarioReject::None) << File << ": " << D.Why;
    EXPECT_EQ(Outcome(Played(Decoded)), Outcome(Played(Example))) << File;
    std::string Json;
    EXPECT_EQ(ThroughJson(Decoded, Json), Input) << File << "\n" << Json;
  }
}

// Mutated corpus inputs: whatever decodes must print as a scenario that
// `run` reads back to the very same input, or from-fuzz would show another.
TEST(ScenarioCase, MutatedInputsDecodeToScenariosThatReadBack) {
  std::vector<std::vector<uint8_t>> Seeds;
  for (const fs::path &File : Examples()) {
    tool::Scenario S;
    tool::ScenarioError Parse;
    ASSERT_TRUE(tool::LoadScenarioFile(File.string(), S, Parse)) << Parse.ToString();
    Seeds.push_back(fuzz::EncodeScenario(S));
  }
  std::mt19937 Random(20270104);
  size_t Decoded = 0;
  for (int Trial = 0; Trial < 4000; ++Trial) {
    std::vector<uint8_t> Input = Seeds[Random() % Seeds.size()];
    for (int Flip = 0, Flips = 1 + int(Random() % 8); Flip < Flips; ++Flip) {
      switch (Random() % 4) {
      case 0: Input[Random() % Input.size()] = uint8_t(Random()); break;
      case 1: Input.insert(Input.begin() + long(Random() % (Input.size() + 1)), uint8_t(Random())); break;
      case 2:
        if (Input.size() > 1) {
          Input.erase(Input.begin() + long(Random() % Input.size()));
        }
        break;
      case 3: Input.resize(Random() % (Input.size() + 1)); break;
      }
      if (Input.empty()) {
        Input.push_back(0);
      }
    }
    tool::Scenario S;
    const fuzz::ScenarioDecode D = fuzz::DecodeScenario(Input.data(), Input.size(), S);
    if (D.Reject != fuzz::ScenarioReject::None) {
      continue;
    }
    ++Decoded;
    std::string Refusal;
    ASSERT_TRUE(tool::CheckScenario(S, Refusal)) << Refusal;
    std::string Json;
    ASSERT_EQ(ThroughJson(S, Json), fuzz::EncodeScenario(S)) << Json;
  }
  EXPECT_GT(Decoded, 1000u) << "most mutations should still decode";
}

struct RejectCase {
  const char *Name;
  std::vector<uint8_t> Input;
  fuzz::ScenarioReject Reject;
  size_t Events; // when it decodes
};

std::vector<uint8_t> Le(uint64_t Value, size_t Bytes) {
  std::vector<uint8_t> Out;
  for (size_t I = 0; I < Bytes; ++I) {
    Out.push_back(uint8_t(Value >> (8 * I)));
  }
  return Out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Out;
  for (const std::vector<uint8_t> &P : Parts) {
    Out.insert(Out.end(), P.begin(), P.end());
  }
  return Out;
}

// An SMI at EBX with no block: value, CPU, default executing CPU, RBX.
std::vector<uint8_t> Smi(uint64_t Rbx, uint8_t Cpu = 0) { return Cat({{0x23, 12, 0, 0xE0, Cpu, 0xFF, 0}, Le(Rbx, 8)}); }

const std::vector<uint8_t> kLoad = {0x20, 0, 0};

TEST(ScenarioCase, WhatRunWouldRefuseIsDroppedOrRejected) {
  const std::vector<RejectCase> Cases = {
      {"shorter than the header", {0, 0}, fuzz::ScenarioReject::TooShort, 0},
      {"no records: a scenario of no events", {0, 0, 0}, fuzz::ScenarioReject::None, 0},
      {"an SMI before the load is dropped", Cat({{0, 0, 0}, Smi(0x20000000), kLoad}), fuzz::ScenarioReject::None, 1},
      {"a second load is dropped", Cat({{0, 0, 0}, kLoad, kLoad, Smi(0x20000000)}), fuzz::ScenarioReject::None, 2},
      {"a load after ready-to-lock is dropped", Cat({{0, 0, 0}, {0x22, 0, 0}, kLoad}), fuzz::ScenarioReject::None, 1},
      {"an SMI on a processor past the count is dropped", Cat({{2, 0, 0}, kLoad, Smi(0x20000000, 2)}), fuzz::ScenarioReject::None, 1},
      {"EBX in memory the build does not emulate", Cat({{0, 0, 0}, kLoad, Smi(0x1000)}), fuzz::ScenarioReject::Refused, 0},
      {"EBX over the platform's own tables", Cat({{0, 0, 0}, kLoad, Smi(0x10000000)}), fuzz::ScenarioReject::Refused, 0},
      {"a block placed in the register window",
       Cat({{0, 0, 0}, kLoad, {0x23, 20, 0, 0xE0, 0, 0xFF, 2}, Le(0x20000000, 8), Le(0xFD000000, 8)}), fuzz::ScenarioReject::Refused, 0},
      {"the register window over RAM", Cat({{0, 0, 0}, {10, 4, 0}, Le(0x20000000, 4), kLoad}), fuzz::ScenarioReject::WindowOverMemory, 0},
      {"a record longer than the input is cut to it", Cat({{0, 0, 0}, kLoad, {0x23, 0xFF, 0xFF, 0xE0}}), fuzz::ScenarioReject::None, 2},
  };
  for (const RejectCase &C : Cases) {
    tool::Scenario S;
    const fuzz::ScenarioDecode D = fuzz::DecodeScenario(C.Input.data(), C.Input.size(), S);
    EXPECT_EQ(D.Reject, C.Reject) << C.Name << ": " << D.Why;
    if (D.Reject == fuzz::ScenarioReject::None) {
      EXPECT_EQ(S.Events.size(), C.Events) << C.Name;
    }
  }
}

TEST(ScenarioCase, AFaultRuleThatCouldNeverFireIsLeftOut) {
  // gSmst->SmmAllocatePool is the only service a NULL buffer may come from.
  const std::vector<std::string> &Services = KnownServices();
  size_t Other = 0;
  while (Services[Other] == "gSmst->SmmAllocatePool") {
    ++Other;
  }
  const size_t Pool = size_t(std::find(Services.begin(), Services.end(), "gSmst->SmmAllocatePool") - Services.begin());
  std::vector<uint8_t> Input =
      Cat({{0, 0, 0}, {13, 5, 0, uint8_t(Other), 0, 1, 0, 0}, {13, 13, 0, uint8_t(Pool), 0, 1, 2, 0}, Le(0x8000000000000009ull, 8), kLoad});
  tool::Scenario S;
  ASSERT_EQ(fuzz::DecodeScenario(Input.data(), Input.size(), S).Reject, fuzz::ScenarioReject::None);
  ASSERT_EQ(S.Platform.Faults.Rules().size(), 1u);
  const FaultRule &Rule = S.Platform.Faults.Rules()[0];
  EXPECT_EQ(Rule.Service, "gSmst->SmmAllocatePool");
  EXPECT_TRUE(Rule.SucceedWithNull);
  EXPECT_EQ(Rule.Call, 2u);
  // A NULL buffer answers success, whatever status the bytes held.
  EXPECT_EQ(Rule.Status, EFI_SUCCESS);
}

} // namespace
