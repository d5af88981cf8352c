// libFuzzer entry of FuzzSwSmi: hostile software SMIs. The input layout is in
// SwSmiCase.h, the invariants in SwSmiTarget.h.
#include "SwSmiTarget.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::fuzz::PrepareSwSmiFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  emu::fuzz::RunSwSmiInput(Data, Size);
  return 0;
}
