#include "ScenarioTarget.h"

#include "FuzzCheck.h"

#include "Findings/Finding.h"
#include "Machine/Machine.h"
#include "Player/Runner.h"

#include <cstdio>

namespace emu::fuzz {

namespace {

InputCounter gRan{"scenario played and judged"};
InputCounter gShort{"rejected early: shorter than the header"};
InputCounter gWindow{"rejected early: the register window over memory"};
InputCounter gRefused{"rejected early: an address the machine refuses"};
InputCounter gNotRun{"decoded, but the machine could not run it"};
TargetStats gStats("FuzzScenario");

// One machine for every input, reset to each one's platform: building it
// anew maps and wipes its whole memory.
std::unique_ptr<Machine> &KeptMachine() {
  static std::unique_ptr<Machine> M;
  return M;
}

InputCounter &CounterFor(ScenarioReject Why) {
  switch (Why) {
  case ScenarioReject::None: break;
  case ScenarioReject::TooShort: return gShort;
  case ScenarioReject::WindowOverMemory: return gWindow;
  case ScenarioReject::Refused: return gRefused;
  }
  return gRan;
}

} // namespace

void PrepareScenarioFuzzing() {
  gStats.PrintAtExit({&gRan, &gShort, &gWindow, &gRefused, &gNotRun});
  Machine M;
  M.Open();
}

void ReleaseScenarioMachine() { KeptMachine().reset(); }

ScenarioOutcome PlayScenarioInput(const uint8_t *Data, size_t Size) {
  ScenarioOutcome Out;
  Out.Decode = DecodeScenario(Data, Size, Out.Scenario);
  if (Out.Decode.Reject != ScenarioReject::None) {
    return Out;
  }
  Out.Ran = tool::RunScenarioOn(KeptMachine(), Out.Scenario, tool::RunOptions(), Out.Result, Out.Error);
  return Out;
}

void RunScenarioInput(const uint8_t *Data, size_t Size) {
  auto Start = std::chrono::steady_clock::now();
  const ScenarioOutcome Out = PlayScenarioInput(Data, Size);
  if (Out.Decode.Reject != ScenarioReject::None) {
    gStats.Count(CounterFor(Out.Decode.Reject), Start);
    return;
  }
  if (!Out.Ran) {
    gStats.Count(gNotRun, Start);
    return;
  }
  if (!Out.Result.Findings.empty()) {
    StopOnFindings(Out.Result.Findings);
  }
  gStats.Count(gRan, Start);
}

} // namespace emu::fuzz
