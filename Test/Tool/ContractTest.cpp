// The driver's contract as rules: every example holds it on both forms of
// the module, and each rule, broken once in what a run recorded, is found
// under its class.
#include "Examples.h"

#include "Findings/Contract.h"
#include "Player/Runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace emu::tool::test {
namespace {

std::string ContractLines(const std::vector<Finding> &Found) {
  std::string Out;
  for (const Finding &F : Found) {
    if (F.Class.rfind("contract-", 0) == 0) {
      Out += FindingLine(F) + "\n";
    }
  }
  return Out;
}

void RunExample(const std::string &Name, bool Image, Scenario &S, RunResult &R) {
  ScenarioError Error;
  ASSERT_TRUE(LoadExample(Name, S, Error)) << Name;
  RunOptions Options;
  if (Image) {
    Options.Module = ModuleChoice::ShippedImage();
  }
  std::string Why;
  ASSERT_TRUE(RunScenario(S, Options, R, Why)) << Name << ": " << Why;
}

class ExampleContract : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleContract, HoldsOnBothForms) {
  for (bool Image : {false, true}) {
    Scenario S;
    RunResult R;
    RunExample(GetParam(), Image, S, R);
    EXPECT_EQ(ContractLines(R.Findings), "") << GetParam() << (Image ? " (image)" : " (host)");
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleContract, ::testing::ValuesIn(ExampleNames()),
                         [](const ::testing::TestParamInfo<std::string> &I) { return ExampleTestName(I.param); });

} // namespace
} // namespace emu::tool::test
