// libFuzzer entry of FuzzScenario: whole scenarios through the player and
// the judge. The input layout is in ScenarioCase.h.
#include "ScenarioTarget.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::fuzz::PrepareScenarioFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  emu::fuzz::RunScenarioInput(Data, Size);
  return 0;
}
