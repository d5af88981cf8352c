// SmmIsBufferOutsideSmmValid against the model of its rules, on fuzz-chosen
// platforms: the SMRAM map, CPU HOB and CPUID, GCD map and attributes table,
// which of the platform's answers fail, the events in order and the buffers.
// Each input runs on the one machine, reset to the input's platform, from
// load through its events; the check's verdict and its console line must
// match the model's after every stage.
#include "BufferCheckTrial.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const emu::agreement::Trial Trial = emu::agreement::DecodeTrial(Data, Size);
  const std::string Problem = emu::agreement::RunTrialOnSharedMachine(Trial);
  if (!Problem.empty()) {
    std::fprintf(stderr, "the module and the model disagree: %s\n", Problem.c_str());
    std::abort();
  }
  return 0;
}
