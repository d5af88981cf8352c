#include "PlatformTablesTarget.h"

#include "FuzzCheck.h"
#include "WriteWatch.h"

#include "Machine/Machine.h"

#include <Protocol/MovraSmaConfigure.h>

#include <cstring>
#include <memory>

namespace emu::fuzz {

namespace {

InputCounter gRan{"machine built and run"};
InputCounter gShort{"rejected early: too short for its GCD map"};
TargetStats gStats("FuzzPlatformTables");

EFI_STATUS RaiseAt(Machine &M, uint32_t Ebx) {
  M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, Ebx);
  SmiResult R = M.RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
  CheckNoModuleFault(M.ModuleFault(), "the SMI");
  Check(R.Ran, "the handler runs");
  Check(R.Statuses.size() == 1, "one handler answers");
  return R.Statuses[0];
}

// One machine for every input, reset to each input's platform.
struct Rig {
  std::unique_ptr<Machine> M;
  std::unique_ptr<WriteWatch> Watch;
};

std::unique_ptr<Rig> &TheRig() {
  static std::unique_ptr<Rig> R;
  return R;
}

Rig &RigFor(const PlatformConfig &Platform) {
  std::unique_ptr<Rig> &R = TheRig();
  if (!R) {
    R = std::make_unique<Rig>();
    R->M = std::make_unique<Machine>(Platform);
    R->Watch = std::make_unique<WriteWatch>(*R->M);
  } else {
    R->M->Reset(Platform);
    R->Watch->Forget();
  }
  return *R;
}

} // namespace

void PreparePlatformTablesFuzzing() {
  gStats.PrintAtExit({&gRan, &gShort});
  RigFor(PlatformConfig()).M->Open();
}

void ReleasePlatformTablesMachine() { TheRig().reset(); }

PlatformTablesOutcome RunPlatformTablesInput(const uint8_t *Data, size_t Size) {
  auto Start = std::chrono::steady_clock::now();
  PlatformTablesOutcome Out;
  Out.Rejected = DecodePlatformTables(Data, Size, Out.Case);
  if (Out.Rejected != TablesReject::None) {
    gStats.Count(gShort, Start);
    return Out;
  }
  const PlatformTablesCase &C = Out.Case;
  Rig &R = RigFor(C.Platform);
  Machine &M = *R.M;
  Out.Load = M.Load();
  CheckNoModuleFault(M.ModuleFault(), "load");
  Check(Out.Load == EFI_SUCCESS, "load");
  Check(M.SignalEndOfDxe() == EFI_SUCCESS, "end of dxe");
  Check(M.SignalReadyToLock() == EFI_SUCCESS, "ready to lock");
  CheckNoModuleFault(M.ModuleFault(), "End-of-DXE or ready-to-lock");
  Check(M.PoolProblems().empty(), "no pool corruption");
  Check(M.BootPoolStats().Outstanding == 0, "the GCD map went back to the boot-services pool");

  WriteWatch &Watch = *R.Watch;
  Watch.Begin();
  Out.SmramSmi = RaiseAt(M, uint32_t(PhysicalMemory::kSmramBase));
  Check(Out.SmramSmi == EFI_INVALID_PARAMETER, "SMRAM is still refused");
  std::vector<MemoryChange> Stray = Watch.WrittenOutside({});
  if (!Stray.empty()) {
    Broken("an SMRAM block was refused, yet memory was written:\n" + FormatChanges(Stray));
  }

  Check(M.Memory().Write(C.Probe, C.ProbeBlock.data(), C.ProbeBlock.size()), "the probe is placed");
  Out.ProbeSmi = RaiseAt(M, C.Probe);
  Check(Out.ProbeSmi == EFI_SUCCESS || Out.ProbeSmi == EFI_INVALID_PARAMETER, "the probe is accepted or refused");
  Stray = Watch.WrittenOutside({{C.Probe, C.ProbeBlock.size()}});
  if (!Stray.empty()) {
    Broken("memory outside the probe was written:\n" + FormatChanges(Stray));
  }
  Check(M.Memory().Read(C.Probe, Out.ProbeAfter.data(), Out.ProbeAfter.size()), "the probe reads back");
  Check(Out.ProbeAfter == C.ProbeBlock, "the probe, which asks for no store, comes back as it was");
  Check(M.PoolProblems().empty(), "no pool corruption after the SMIs");
  gStats.Count(gRan, Start);
  return Out;
}

} // namespace emu::fuzz
