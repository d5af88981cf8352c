// What the fuzz targets share: a broken invariant stops the process with its
// reason, and each target counts its inputs by how far they got, timed apart,
// for the summary it prints at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Findings/Finding.h"
#include "Record/RunResult.h"
#include "Record/Scenario.h"

namespace emu::fuzz {

[[noreturn]] void Broken(const std::string &What);
// The judge's findings of an input, one report line each, then the stop.
[[noreturn]] void StopOnFindings(const std::vector<tool::Finding> &Found);
// Stops on any finding the judge gives the last event of R.
void JudgeLastEvent(const tool::Scenario &S, const tool::RunResult &R);

inline void Check(bool Condition, const char *What) {
  if (!Condition) {
    Broken(What);
  }
}

// A module fault, or a hang the machine's watchdog ended (it fires well
// before the engine's own timeout would), stops the input with the machine's
// words for it: what ran, and where the module was.
inline void CheckNoModuleFault(const std::optional<std::string> &Fault, const char *During) {
  if (Fault.has_value()) {
    Broken(std::string(During) + ": " + *Fault);
  }
}

struct InputCounter {
  const char *Name;
  uint64_t Inputs = 0;
  double Seconds = 0;
};

// Counters a target registers once; printed as one line each at exit.
class TargetStats {
public:
  explicit TargetStats(const char *Target) : mTarget(Target) {}
  // Adds one input of Counter, timed from Start.
  void Count(InputCounter &Counter, std::chrono::steady_clock::time_point Start);
  void PrintAtExit(std::initializer_list<InputCounter *> Counters);
  void Print() const;

private:
  const char *mTarget;
  InputCounter *mCounters[8] = {};
  size_t mCount = 0;
};

} // namespace emu::fuzz
