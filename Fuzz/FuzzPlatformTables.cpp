// Malformed platform tables: a memory attributes table of arbitrary bytes and
// an arbitrary GCD map, through load, End-of-DXE and ready-to-lock. The
// module must neither fault nor corrupt a pool, must return the GCD map to
// the boot-services pool, and its check must still refuse SMRAM.
#include "Core/Efi.h"
#include "Machine/Machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) {
    return 0;
  }
  emu::PlatformConfig Config;
  for (int I = 0; I < 4; ++I) {
    Config.Board.CmosCells[0x7A + I] = 0;
  }
  size_t GcdCount = Data[0] % 8;
  size_t GcdBytes = GcdCount * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  Data += 1;
  Size -= 1;
  if (GcdBytes > Size) {
    return 0;
  }
  Config.Gcd.assign(GcdCount, EFI_GCD_MEMORY_SPACE_DESCRIPTOR{});
  std::memcpy(Config.Gcd.data(), Data, GcdBytes);
  Data += GcdBytes;
  Size -= GcdBytes;
  emu::MemoryAttributesTableConfig Table;
  Table.Raw = std::vector<uint8_t>(Data, Data + (Size < 4096 ? Size : 4096));
  Config.MemoryAttributesTable = Table;

  emu::Machine M(Config);
  Check(M.Load() == EFI_SUCCESS, "load");
  Check(M.SignalEndOfDxe() == EFI_SUCCESS, "end of dxe");
  Check(M.SignalReadyToLock() == EFI_SUCCESS, "ready to lock");
  Check(!M.ModuleFault(), "no module fault");
  Check(M.PoolProblems().empty(), "no pool corruption");
  Check(M.BootPoolStats().Outstanding == 0, "the GCD map went back to the boot-services pool");

  auto *IsValid = M.Symbol<BOOLEAN EFIAPI(EFI_PHYSICAL_ADDRESS, UINT64)>("SmmIsBufferOutsideSmmValid");
  BOOLEAN InSmram = TRUE;
  Check(M.Call([&] { InSmram = IsValid(emu::PhysicalMemory::kSmramBase, 36); }), "the check runs");
  Check(InSmram == FALSE, "SMRAM is still refused");
  return 0;
}
