// The store log from the compiler's hooks is the store log from page
// faults: every example and every committed FuzzSwSmi and
// FuzzPlatformTables input, run as a scenario once each way, gives the same
// records in every event (address, width, value, order) and so the same
// findings. Needs a module built with the store hooks and a host where
// faults resume exactly; elsewhere there is one log only.
#include "Scenario/FromFuzz.h"
#include "Memory/AccessHooks.h"
#include "Memory/WriteWatch.h"
#include "Player/Runner.h"
#include "Scenario/ScenarioParser.h"
#include "Tool/Examples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace emu;

struct Input {
  std::string Name; // an example's, or "Target/file"
  std::string Target;
  fs::path File;
};

std::vector<Input> Inputs() {
  std::vector<Input> All;
  for (const std::string &Name : tool::test::ExampleNames()) {
    All.push_back(Input{Name, "", {}});
  }
  for (const char *Target : {"FuzzSwSmi", "FuzzPlatformTables"}) {
    std::vector<fs::path> Files;
    for (const fs::directory_entry &E : fs::directory_iterator(fs::path(ZULD_SOURCE_DIR) / "Fuzz/Corpus" / Target)) {
      Files.push_back(E.path());
    }
    std::sort(Files.begin(), Files.end());
    for (const fs::path &F : Files) {
      All.push_back(Input{std::string(Target) + "/" + F.filename().string(), Target, F});
    }
  }
  return All;
}

void PrintTo(const Input &In, std::ostream *Out) { *Out << In.Name; }

// False with Error; Refused when a fuzz input makes no scenario (it never
// reaches the handler, which the corpus replay checks).
bool LoadInput(const Input &In, tool::Scenario &S, std::string &Error, bool &Refused) {
  Refused = false;
  tool::ScenarioError Parse;
  if (In.Target.empty()) {
    if (!tool::test::LoadExample(In.Name, S, Parse)) {
      Error = Parse.ToString();
      return false;
    }
    return true;
  }
  std::ifstream File(In.File, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  std::string Json;
  if (!tool::ScenarioFromFuzzInput(In.Target, Bytes, In.File.filename().string(), Json, Error)) {
    Refused = true;
    return false;
  }
  if (!tool::ParseScenario(Json, In.Name, S, Parse)) {
    Error = Parse.ToString();
    return false;
  }
  return true;
}

// Each event's stores, one line a store, and its findings, from one way.
std::string StoreLogs(const tool::Scenario &S, hooks::Kinds FromHooks) {
  hooks::Kinds Before = hooks::Chosen();
  hooks::Choose(FromHooks);
  tool::RunResult R;
  std::string Error;
  bool Ran = tool::RunScenario(S, tool::RunOptions(), R, Error);
  hooks::Choose(Before);
  if (!Ran) {
    ADD_FAILURE() << Error;
    return {};
  }
  std::string Text;
  char Line[96];
  for (const tool::EventResult &E : R.Events) {
    std::snprintf(Line, sizeof Line, "event %zu %s: %zu stores, %zu findings, %llu dropped\n", E.Index, E.Label.c_str(), E.Writes.size(),
                  E.Findings.size(), static_cast<unsigned long long>(E.WritesDropped));
    Text += Line;
    for (const tool::WriteResult &W : E.Writes) {
      std::snprintf(Line, sizeof Line, "  0x%llx +%u = 0x%llx\n", static_cast<unsigned long long>(W.Address), W.Width,
                    static_cast<unsigned long long>(W.Value));
      Text += Line;
    }
  }
  return Text;
}

class StoreLogAgreement : public ::testing::TestWithParam<Input> {};

TEST_P(StoreLogAgreement, HooksAndFaultsLogTheSameStores) {
  if (writewatch::CurrentMode() != writewatch::Mode::Faults) {
    GTEST_SKIP() << "faults cannot be resumed exactly here: there is no fault log to hold the hooks against";
  }
  tool::Scenario S;
  std::string Error;
  bool Refused = false;
  if (!LoadInput(GetParam(), S, Error, Refused) && Refused) {
    GTEST_SKIP() << Error;
  }
  ASSERT_TRUE(Error.empty()) << Error;
  // The first run opens the module: only then is what it reports known.
  std::string FromFaults = StoreLogs(S, 0);
  if ((hooks::Compiled() & hooks::kStores) == 0) {
    GTEST_SKIP() << "this module was built without the store hooks";
  }
  std::string FromHooks = StoreLogs(S, hooks::kStores);
  EXPECT_NE(FromFaults.find(" stores"), std::string::npos);
  EXPECT_EQ(FromHooks, FromFaults);
}

INSTANTIATE_TEST_SUITE_P(ExamplesAndCorpus, StoreLogAgreement, ::testing::ValuesIn(Inputs()),
                         [](const ::testing::TestParamInfo<Input> &Info) {
                           std::string Name = Info.param.Target.empty() ? tool::test::ExampleTestName(Info.param.Name) : Info.param.Name;
                           std::replace_if(Name.begin(), Name.end(), [](char C) { return !std::isalnum(static_cast<unsigned char>(C)); }, '_');
                           return Name;
                         });

} // namespace
