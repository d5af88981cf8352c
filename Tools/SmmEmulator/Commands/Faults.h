// zuld-smm-emulator faults: the scenario once as written, recording every
// platform-service call of each event, then once more per recorded call and
// per status its service can answer (errors, a warning where the service
// can give one) with that call failed; at depth 2, for each such run, once
// more per call on the path that follows the failure. Each run is held to the module's contracts: no module
// fault, the SMM pool as each event's outcome allows, no write outside SMRAM
// but the request block, a block left untouched on the paths that end before
// the copy, no boot service in an SMI or after ready-to-lock, and the status
// the failure tables give.
#pragma once

#include "Machine/Machine.h"
#include "Record/Scenario.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu::tool {

struct FaultSite {
  size_t Event = 0; // from 1
  EventKind Kind = EventKind::Load;
  std::string Label;
  std::string Service;
  std::string Protocol; // empty when the call names none
  uint32_t Call = 0;    // the Nth such call of the run, from 1
  std::string Fault;    // "EFI_DEVICE_ERROR", "EFI_NOT_FOUND", "success, no buffer"
  FaultRule Rule;
};

struct FaultRun {
  std::optional<FaultSite> Site;   // none: the scenario as written
  std::optional<FaultSite> Second; // depth 2: a call on the path after Site's, failed too
  std::string Outcome;           // what the faulted event returned
  std::vector<std::string> Findings;
  // What the injected failures left that nothing the module could do would
  // have helped (a notification whose cancellation was refused): reported,
  // not counted as the module's findings.
  std::vector<std::string> Consequences;
};

struct FaultsReport {
  std::string Scenario;
  std::string Source;
  std::string Module;
  FaultRun Baseline;
  std::vector<FaultRun> Runs;
  unsigned Depth = 1;
  size_t CallSites = 0;
  size_t SecondCallSites = 0; // calls on the paths the first failures opened
  size_t FirstFailures = 0;   // the runs depth 1 plans, done or not
  // The signal that ended the run before its last call site ("SIGTERM");
  // empty when every planned run was done.
  std::string StoppedBy;
  // Wall-clock time, for progress only: a report is the same bytes on every run.
  double Seconds = 0;

  size_t Findings() const;
  size_t Consequences() const;
};

// What a long run tells its caller as it goes, and how it is ended early.
struct FaultsWatch {
  // Once the baseline has run (From 0, no runs yet), then after each first
  // failure and the second failures it opened (Report.Runs[From...]).
  // False, with Error, ends the run (a write failed).
  std::function<bool(const FaultsReport &Report, size_t From, std::string &Error)> OnRows;
  // Set non-zero (the signal's number) by a signal handler: the run stops
  // after the run in progress, keeping every row done.
  const volatile std::sig_atomic_t *Stop = nullptr;
};

// False, with Error, when the scenario cannot run at all. Depth 2 also
// fails, after each first failure, every call on the path that follows it,
// one at a time, with each status its service can answer.
bool RunFaults(const Scenario &S, const ModuleChoice &Module, FaultsReport &Report, std::string &Error, unsigned Depth = 1,
               const FaultsWatch *Watch = nullptr);

// The text report in the order it is written as the run goes: the head (the
// module and the baseline row), the rows of Report.Runs[From, To), and the
// summary. FaultsText is the three together.
std::string FaultsTextHead(const FaultsReport &Report);
std::string FaultsTextRows(const FaultsReport &Report, size_t From, size_t To);
std::string FaultsTextTail(const FaultsReport &Report);
std::string FaultsText(const FaultsReport &Report);
nlohmann::ordered_json FaultsJson(const FaultsReport &Report);

} // namespace emu::tool
