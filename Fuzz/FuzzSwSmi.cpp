// Hostile software SMIs: the EBX value (with arbitrary upper RBX bits), the
// request block's bytes, and the state of the platform's late checks. One
// machine serves every input, since the handler keeps nothing between SMIs.
//
// Invariants, for every input:
//   - the module never faults, and the SMM pool is back where it was;
//   - memory outside the 36 bytes at EBX never changes;
//   - a block the rules refuse is not touched at all;
//   - an accepted block comes back with every byte but Status as it was, and
//     Status 0 with the variable holding BarHmbxCtl when Operation is 0.
#include "Core/Efi.h"
#include "Machine/Machine.h"
#include "Core/MemoryLayout.h"
#include "Model/BufferRules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

struct Rig {
  std::unique_ptr<emu::Machine> M;
  emu::BufferRuleInput Rules;

  Rig() {
    emu::PlatformConfig Config;
    // Refusals print at DEBUG_ERROR only: fewer console bytes per input.
    Config.Board.CmosCells[0x7A] = 0x00;
    M = std::make_unique<emu::Machine>(Config);
    Check(M->Load() == EFI_SUCCESS, "load");
    Check(M->SignalEndOfDxe() == EFI_SUCCESS, "end of dxe");
    Check(M->SignalReadyToLock() == EFI_SUCCESS, "ready to lock");
    emu::PlatformDelivery Delivered;
    Delivered.Events = {emu::PlatformEvent{emu::PlatformEvent::EndOfDxe}, emu::PlatformEvent{emu::PlatformEvent::ReadyToLock}};
    Rules = emu::RulesFor(Config, Delivered);
  }
};

uint32_t Le32(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }

// Addresses worth trying: anywhere, and just around each boundary.
uint32_t PickAddress(uint8_t Kind, uint32_t Raw) {
  switch (Kind % 6) {
  case 0: return Raw;
  case 1: return uint32_t(emu::PhysicalMemory::kSmramBase - 64 + (Raw % 128));
  case 2: return uint32_t(emu::PhysicalMemory::kSmramEnd - 64 + (Raw % 128));
  case 3: return uint32_t(emu::layout::kScratchBase + (Raw % 0x1000));
  case 4: return uint32_t(0x2F000000u - 64 + (Raw % 128));
  default: return 0xFFFFFFFFu - (Raw % 128);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 + 4 + 4 + 36) {
    return 0;
  }
  static Rig R;
  // Only what this input touches stays backed: the mappings and RSS stay bounded.
  R.M->Memory().ResetOpenBus();
  const uint32_t Ebx = PickAddress(Data[0], Le32(Data + 1));
  const uint64_t Rbx = uint64_t(Le32(Data + 5)) << 32 | Ebx;
  const uint8_t *Block = Data + 9;
  if (!emu::PhysicalMemory::IsEmulated(Ebx, 36) || emu::PhysicalMemory::IsSmram(Ebx, 36)) {
    return 0;
  }
  // Sits in SMRAM or on its edge: place only the part outside it.
  bool Placed = R.M->Memory().Write(Ebx, Block, 36);

  emu::MemorySnapshot Before = R.M->Memory().Snapshot();
  const uint64_t Outstanding = R.M->SmmPoolStats().Outstanding;
  R.M->SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, Rbx);
  emu::SmiResult Result = R.M->RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
  Check(Result.Ran && Result.Fault.empty(), "the handler ran without a fault");
  Check(R.M->SmmPoolStats().Outstanding == Outstanding, "the SMM pool is balanced");
  Check(R.M->PoolProblems().empty(), "no pool corruption");

  std::vector<emu::MemoryChange> Changes = R.M->Memory().Diff(Before);
  emu::BufferRuling Ruling = emu::RuleOnBuffer(R.Rules, Ebx, 36);
  if (Ebx == 0 || Ruling.Verdict != emu::BufferVerdict::Accepted || !Placed) {
    Check(Changes.empty(), "a refused block changes nothing");
    return 0;
  }
  for (const emu::MemoryChange &C : Changes) {
    Check(C.Address >= Ebx + 20 && C.Address + C.After.size() <= uint64_t(Ebx) + 24, "only Status changes");
  }
  MOVRA_SMA_CONFIGURE_REQUEST After;
  Check(R.M->Memory().Read(Ebx, &After, sizeof After), "read back");
  Check(std::memcmp(&After, Block, 20) == 0 && std::memcmp(reinterpret_cast<uint8_t *>(&After) + 24, Block + 24, 12) == 0,
        "uninterpreted bytes come back");
  if (Le32(Block + 4) == 0) {
    Check(After.Status == MOVRA_SMA_CONFIGURE_STATUS_SUCCESS, "a store reports success");
    const emu::Variable *V = R.M->Variables().Find(u"MovraBarHMBXCTL", EFI_GUID MOVRA_BAR_HMBXCTL_VARIABLE_GUID);
    Check(V != nullptr && V->Data.size() == 4 && std::memcmp(V->Data.data(), Block + 8, 4) == 0, "the variable holds BarHmbxCtl");
  } else {
    Check(std::memcmp(&After, Block, 36) == 0, "a non-zero Operation returns the block unchanged");
  }
  return 0;
}
