// FuzzScenario's work on one input, callable from the fuzzer and from the
// tests that replay its corpus: the input decoded into a whole scenario
// (ScenarioCase.h), played by the same player as `run` on one machine reset
// to each input's platform (which shows what a fresh one would),
// and judged by the same judge. Every finding the judge returns stops the
// process with the report's own line.
#pragma once

#include "ScenarioCase.h"

#include "Record/RunResult.h"
#include "Record/Scenario.h"

#include <string>

namespace emu::fuzz {

struct ScenarioOutcome {
  ScenarioDecode Decode;
  tool::Scenario Scenario;
  bool Ran = false;
  std::string Error;      // why a decoded scenario did not run
  tool::RunResult Result; // its Findings are the judge's
};

// Decodes and plays the input on the machine kept for the inputs; stops
// nothing.
ScenarioOutcome PlayScenarioInput(const uint8_t *Data, size_t Size);
// Ends the kept machine, so that another can be built.
void ReleaseScenarioMachine();
// The fuzzer's step: plays the input, and stops the process on a finding,
// printing every finding's line to stderr first.
void RunScenarioInput(const uint8_t *Data, size_t Size);
// Opens the module (so its coverage counters are known from the start) and
// prints the input counts at exit.
void PrepareScenarioFuzzing();

} // namespace emu::fuzz
