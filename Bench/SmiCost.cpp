// Raises a fixed number of software SMIs 0xE0 on one loaded machine, for an
// instruction counter to read: scripts/bench runs it under callgrind with two
// counts, collecting only inside RaiseSmis, and divides the difference, so
// the machine's construction and load never count.
//
//   SmiCost [--debug-info] COUNT
//
// Prints the port accesses the SMIs made, so that instructions can be had
// per access.
// Quiet: CMOS message mask DEBUG_ERROR only, so the module prints nothing on
// a stored value. --debug-info adds DEBUG_INFO: every SMI writes its lines to
// both UARTs.
#include "Core/Efi.h"
#include "Machine/Machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kBlock = 0x20001000;

emu::PlatformConfig Platform(uint32_t Mask) {
  emu::PlatformConfig Config;
  for (int I = 0; I < 4; ++I) {
    Config.Board.CmosCells[0x7A + I] = uint8_t(Mask >> (8 * I));
  }
  return Config;
}

} // namespace

// Named and kept out of line so that callgrind can collect inside it alone.
extern "C" __attribute__((noinline)) unsigned RaiseSmis(emu::Machine &M, unsigned Count) {
  MOVRA_SMA_CONFIGURE_REQUEST Request;
  std::memset(&Request, 0, sizeof Request);
  Request.BarHmbxCtl = 0x5A5A0001;
  unsigned Stored = 0;
  for (unsigned N = 0; N < Count; ++N) {
    M.Memory().Write(kBlock, &Request, sizeof Request);
    emu::SmiResult R = M.RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
    Stored += R.Handled && !R.Statuses.empty() && R.Statuses[0] == EFI_SUCCESS;
  }
  return Stored;
}

int main(int argc, char **argv) {
  bool DebugInfo = argc > 1 && std::strcmp(argv[1], "--debug-info") == 0;
  if (argc != 2 + int(DebugInfo)) {
    std::fprintf(stderr, "usage: %s [--debug-info] COUNT\n", argv[0]);
    return 2;
  }
  unsigned Count = unsigned(std::strtoul(argv[argc - 1], nullptr, 0));
  emu::Machine M(Platform(DebugInfo ? 0x80000040u : 0x80000000u));
  if (M.Load() != EFI_SUCCESS || M.SignalEndOfDxe() != EFI_SUCCESS || M.SignalReadyToLock() != EFI_SUCCESS) {
    std::fprintf(stderr, "the module did not load\n");
    return 1;
  }
  M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, kBlock);
  const uint64_t PortsBefore = M.Trace().Count();
  unsigned Stored = RaiseSmis(M, Count);
  if (Stored != Count) {
    std::fprintf(stderr, "%u of %u SMIs stored their value\n", Stored, Count);
    return 1;
  }
  std::printf("port accesses %llu\n", static_cast<unsigned long long>(M.Trace().Count() - PortsBefore));
  return 0;
}
