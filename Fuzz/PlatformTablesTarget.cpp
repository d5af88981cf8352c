#include "PlatformTablesTarget.h"

#include "FuzzCheck.h"
#include "WriteWatch.h"

#include "Findings/Judge.h"
#include "Machine/Machine.h"
#include "Player/Runner.h"

#include <Protocol/MovraSmaConfigure.h>

#include <cstring>
#include <memory>

namespace emu::fuzz {

namespace {

InputCounter gRan{"machine built and run"};
InputCounter gShort{"rejected early: too short for its GCD map"};
TargetStats gStats("FuzzPlatformTables");

// Plays one more event of the run and stops on any finding the judge gives it.
const tool::EventResult &Play(Machine &M, tool::Scenario &S, tool::RunResult &R, tool::Event E) {
  S.Events.push_back(std::move(E));
  R.Events.push_back(tool::PlayOne(M, S.Events.back(), S.Events.size() - 1, tool::RunOptions()));
  JudgeLastEvent(S, R);
  return R.Events.back();
}

tool::Event Step(tool::EventKind Kind) {
  tool::Event E;
  E.Kind = Kind;
  return E;
}

EFI_STATUS RaiseAt(Machine &M, tool::Scenario &S, tool::RunResult &R, uint32_t Ebx, const std::array<uint8_t, 36> *Block) {
  tool::Event E = Step(tool::EventKind::Smi);
  E.Value = MOVRA_SMA_CONFIGURE_SW_SMI_VALUE;
  E.Rbx = Ebx;
  if (Block != nullptr) {
    E.Block = tool::BlockSetup{Ebx, true, std::vector<uint8_t>(Block->begin(), Block->end())};
  }
  const tool::EventResult &Out = Play(M, S, R, std::move(E));
  CheckNoModuleFault(M.ModuleFault(), "the SMI");
  Check(Out.Ran && Out.Status.has_value(), "one handler answers");
  return *Out.Status;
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
  Rig &Shared = RigFor(C.Platform);
  Machine &M = *Shared.M;
  tool::Scenario S;
  S.Platform = C.Platform;
  tool::RunResult R;
  Out.Load = Play(M, S, R, Step(tool::EventKind::Load)).Status.value_or(EFI_ABORTED);
  CheckNoModuleFault(M.ModuleFault(), "load");
  Check(Out.Load == EFI_SUCCESS, "load");
  Check(Play(M, S, R, Step(tool::EventKind::EndOfDxe)).Status == EFI_SUCCESS, "end of dxe");
  Check(Play(M, S, R, Step(tool::EventKind::ReadyToLock)).Status == EFI_SUCCESS, "ready to lock");
  CheckNoModuleFault(M.ModuleFault(), "End-of-DXE or ready-to-lock");
  Check(M.PoolProblems().empty(), "no pool corruption");
  Check(M.BootPoolStats().Outstanding == 0, "the GCD map went back to the boot-services pool");

  WriteWatch &Watch = *Shared.Watch;
  Watch.Begin();
  Out.SmramSmi = RaiseAt(M, S, R, uint32_t(PhysicalMemory::kSmramBase), nullptr);
  Check(Out.SmramSmi == EFI_INVALID_PARAMETER, "SMRAM is still refused");
  std::vector<MemoryChange> Stray = Watch.WrittenOutside({});
  if (!Stray.empty()) {
    Broken("an SMRAM block was refused, yet memory was written:\n" + FormatChanges(Stray));
  }

  Out.ProbeSmi = RaiseAt(M, S, R, C.Probe, &C.ProbeBlock);
  Check(Out.ProbeSmi == EFI_SUCCESS || Out.ProbeSmi == EFI_INVALID_PARAMETER, "the probe is accepted or refused");
  Stray = Watch.WrittenOutside({{C.Probe, C.ProbeBlock.size()}});
  if (!Stray.empty()) {
    Broken("memory outside the probe was written:\n" + FormatChanges(Stray));
  }
  Check(M.Memory().Read(C.Probe, Out.ProbeAfter.data(), Out.ProbeAfter.size()), "the probe reads back");
  Check(Out.ProbeAfter == C.ProbeBlock, "the probe, which asks for no store, comes back as it was");
  Check(M.PoolProblems().empty(), "no pool corruption after the SMIs");
  tool::ObserveEnd(M, S.Platform, R);
  const std::vector<tool::Finding> AtEnd = tool::JudgeEnd(S, R);
  if (!AtEnd.empty()) {
    StopOnFindings(AtEnd);
  }
  gStats.Count(gRan, Start);
  return Out;
}

} // namespace emu::fuzz
