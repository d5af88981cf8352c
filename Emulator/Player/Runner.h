// Plays a scenario on a freshly built emulated machine: one machine, one
// fresh module load, the events in order, then everything observed.
#pragma once

#include "Record/RunResult.h"
#include "Record/Scenario.h"

#include "Machine/Machine.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu::tool {

struct RunOptions {
  bool Trace = false;
  // The host build by default; the shipped image (a fresh load per run).
  ModuleChoice Module;
  // Called right before (After false) and right after each event, with its
  // index from 0: for checks that look at the machine itself.
  std::function<void(Machine &, size_t, bool After)> Observe;
  // Every SMI longer than this on the virtual clock is a finding.
  std::optional<uint64_t> SmiBudgetNs;
};

// False, with Error saying why, when this machine cannot take the scenario
// (an address it cannot emulate, or one that holds the platform's tables).
bool CheckScenario(const Scenario &S, std::string &Error);

// False, with Error saying why, when the scenario cannot run on this
// machine; nothing has run then. True once it ran, whatever the module
// answered.
bool RunScenario(const Scenario &S, const RunOptions &Options, RunResult &Result, std::string &Error);
// The same on a machine kept from run to run (a fuzz target's): reset to
// S's platform, or built when there is none yet. A host-build module only.
bool RunScenarioOn(std::unique_ptr<Machine> &M, const Scenario &S, const RunOptions &Options, RunResult &Result, std::string &Error);

// Plays one event (its index from 0) on a machine that has played the
// events before it, and records what it showed; for players that keep one
// machine across inputs (the fuzz targets). RunScenario is built on it.
EventResult PlayOne(Machine &M, const Event &E, size_t Index, const RunOptions &Options);

// What the machine shows once the events are over: variables, console,
// notes, pool, trace.
void ObserveEnd(Machine &M, const PlatformConfig &Config, RunResult &R);

// Builds the scenario's machine and loads its module without running it:
// where the image lands. Nothing, with Why, when it cannot be loaded.
std::optional<ModuleIdentity> PlaceModule(const Scenario &S, const ModuleChoice &Module, std::string &Why);

// The machine's normal RAM, and the register window's size.
std::vector<RamRange> MachineRam();
uint64_t RegisterWindowSize();

} // namespace emu::tool
