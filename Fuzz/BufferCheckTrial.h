// The module's buffer check held against the model of its rules on whole
// platforms: a trial describes a platform (SMRAM map, CPU HOB and CPUID, GCD
// map, attributes table), which of the platform's answers fail, the events
// in order and the buffers to try. It is run on a machine from load on, and
// after load and after each event every buffer is checked by the module and
// ruled on by the model; verdict and console line must both agree. The load
// and the events are played and judged as `run` does: a finding is a
// disagreement too.
//
// Shared by FuzzBufferCheck (trials from fuzz input), the test that runs
// seeded trials without the fuzz build and the tool's from-fuzz converter.
#pragma once

#include "Config/PlatformConfig.h"
#include "Model/BufferRules.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emu {
class Machine;
}

namespace emu::agreement {

struct Trial {
  PlatformConfig Platform;    // faults included
  PlatformDelivery Delivered; // the same faults, as the model is told them
  uint32_t LoadAllocations = 2;
  // How the SMRAM map is lost at load, when it is ("the map query fails").
  const char *SmramLoss = nullptr;
  // SMM pool allocations made by the end of each delivered event, load's
  // included: a planned failure of the Nth falls in the first event whose
  // count reaches N.
  std::vector<uint32_t> AllocationsAfter;
  std::vector<std::pair<uint64_t, uint64_t>> Buffers;
};

// A trial from fuzz input: every byte sequence is a valid trial.
Trial DecodeTrial(const uint8_t *Data, size_t Size);

// Buffers around every edge the platform describes: each start and end of
// an SMRAM range, a GCD descriptor and a table entry, the address limit and
// 0, two bytes either side; and each region from a byte either side of its
// start to a byte either side of its end.
std::vector<std::pair<uint64_t, uint64_t>> EdgeBuffers(const PlatformConfig &P);

// Runs the trial: its buffers after load and after each event, and Last
// after the last event too. An empty string when the module and the model
// agree everywhere, otherwise what went wrong.
std::string RunTrial(const Trial &T, const std::vector<std::pair<uint64_t, uint64_t>> &Last = {});
// The same on M, new or reset to the trial's platform.
std::string RunTrialOn(Machine &M, const Trial &T, const std::vector<std::pair<uint64_t, uint64_t>> &Last);
// The same on one machine the process keeps, reset to each trial's
// platform (the fuzzer's way); Release ends it, so another can be built.
std::string RunTrialOnSharedMachine(const Trial &T, const std::vector<std::pair<uint64_t, uint64_t>> &Last = {});
void ReleaseSharedTrialMachine();

} // namespace emu::agreement
