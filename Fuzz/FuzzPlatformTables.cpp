// libFuzzer entry of FuzzPlatformTables: malformed platform tables. The input
// layout is in PlatformTablesCase.h, the invariants in PlatformTablesTarget.h.
#include "PlatformTablesTarget.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  emu::fuzz::PreparePlatformTablesFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  emu::fuzz::RunPlatformTablesInput(Data, Size);
  return 0;
}
