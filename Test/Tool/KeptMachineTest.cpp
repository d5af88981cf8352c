// A machine kept from run to run and reset to each scenario's platform (the
// fuzz target's way) must show what a machine built for it shows.
#include "Examples.h"

#include "Player/Runner.h"
#include "Reports/Reports.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace emu::tool::test {
namespace {

TEST(KeptMachine, EveryExamplePlayedInTurnOnOneMachineReportsAsOnItsOwn) {
  // One machine at a time: the fresh runs first, then all on the kept one,
  // each after the one before it.
  std::map<std::string, std::string> Fresh;
  std::vector<std::pair<std::string, Scenario>> Examples;
  for (const std::string &Name : ExampleNames()) {
    Scenario S;
    ScenarioError Error;
    ASSERT_TRUE(LoadExample(Name, S, Error)) << Name;
    RunResult R;
    std::string Why;
    ASSERT_TRUE(RunScenario(S, RunOptions(), R, Why)) << Name << ": " << Why;
    Fresh[Name] = JsonReport(R).dump(1);
    Examples.emplace_back(Name, std::move(S));
  }
  std::unique_ptr<Machine> Kept;
  for (const auto &[Name, S] : Examples) {
    RunResult R;
    std::string Why;
    ASSERT_TRUE(RunScenarioOn(Kept, S, RunOptions(), R, Why)) << Name << ": " << Why;
    EXPECT_EQ(JsonReport(R).dump(1), Fresh[Name]) << Name << ", after the example before it";
  }
}

} // namespace
} // namespace emu::tool::test
