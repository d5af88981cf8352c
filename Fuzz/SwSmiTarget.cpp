#include "SwSmiTarget.h"

#include "FuzzCheck.h"
#include "WriteWatch.h"

#include "Core/MemoryLayout.h"
#include "Machine/Machine.h"
#include "Model/BufferRules.h"
#include "Player/Runner.h"

#include <Protocol/MovraSmaConfigure.h>

#include <cstring>
#include <memory>

namespace emu::fuzz {

namespace {

// The rules as the platform states them, not as the module recorded them.
BufferRuleInput RulesOf(const PlatformConfig &P) {
  BufferRuleInput R;
  unsigned Bits = P.CpuHobMemorySpace.value_or(36);
  // The last valid address: 36 bits give 0xFFFFFFFFF. Widths above 48 are cut to 48, which also
  // keeps the shift below 64.
  R.MaximumAddress = (uint64_t(1) << (Bits > 48 ? 48 : Bits)) - 1;
  for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
    R.Smram.push_back({D.CpuStart, D.PhysicalSize});
  }
  R.ReadyToLock = true;
  constexpr uint64_t State = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : P.Gcd) {
    // Masking with all three state bits and comparing with two of them selects memory that is
    // present and initialized but not tested.
    if (D.GcdMemoryType == EfiGcdMemoryTypeReserved && (D.Capabilities & State) == (EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED)) {
      R.Untested.push_back({D.BaseAddress, D.Length});
    }
  }
  // The table must be present and described by Entries, as SwSmiPlatform does; a table given as
  // raw bytes would add no rule here.
  for (const EFI_MEMORY_DESCRIPTOR &D : P.MemoryAttributesTable->Entries) {
    if ((D.Type == EfiRuntimeServicesCode || D.Type == EfiRuntimeServicesData) && (D.Attribute & EFI_MEMORY_RO) != 0) {
      // The product is taken in 128 bits because a page count of 2^52 or more would overflow 64.
      R.ReadOnlyRuntime.push_back({D.PhysicalStart, (unsigned __int128)D.NumberOfPages * 4096});
    }
  }
  return R;
}

struct Rig {
  std::unique_ptr<Machine> M;
  BufferRuleInput Rules;
  UINT32 *Level = nullptr;
  std::unique_ptr<WriteWatch> Watch;
  // The run so far as the judge reads it: load, End-of-DXE, ready-to-lock,
  // and each input's SMI in the fourth place.
  tool::Scenario Played;
  tool::RunResult History;

  Rig() {
    PlatformConfig Config = SwSmiPlatform(false);
    Rules = RulesOf(Config);
    Played.Platform = Config;
    M = std::make_unique<Machine>(Config);
    for (tool::EventKind Kind : {tool::EventKind::Load, tool::EventKind::EndOfDxe, tool::EventKind::ReadyToLock}) {
      tool::Event E;
      E.Kind = Kind;
      Played.Events.push_back(E);
      History.Events.push_back(tool::PlayOne(*M, E, Played.Events.size() - 1, tool::RunOptions()));
      CheckNoModuleFault(M->ModuleFault(), "start-up");
      Check(History.Events.back().Status == EFI_SUCCESS, "load, End-of-DXE and ready-to-lock succeed");
      JudgeLastEvent(Played, History);
    }
    Played.Events.emplace_back();
    // Read from CMOS once, at load: setting it now is what a CMOS that said
    // so at power-on would have given.
    Level = M->Symbol<UINT32>("mDebugPrintErrorLevel");
    Check(Level != nullptr, "the module exports its message level");
    Watch = std::make_unique<WriteWatch>(*M);
  }
};

std::unique_ptr<Rig> &TheRig() {
  static std::unique_ptr<Rig> R;
  return R;
}

InputCounter gQuiet{"handler, console silent"};
InputCounter gInfo{"handler, DEBUG_INFO"};
InputCounter gUnemulated{"rejected early: unemulated memory"};
InputCounter gSanitizer{"rejected early: the sanitizer's addresses (0x7FFF7000 up)"};
InputCounter gTables{"rejected early: the platform's tables"};
TargetStats gStats("FuzzSwSmi");

// Call this only for a rejection: None would fall into the default and be counted under the
// platform's tables.
InputCounter &CounterFor(SwSmiReject Reason) {
  switch (Reason) {
  case SwSmiReject::Unemulated: return gUnemulated;
  case SwSmiReject::SanitizerOwned: return gSanitizer;
  default: return gTables;
  }
}

} // namespace

void PrepareSwSmiFuzzing() {
  gStats.PrintAtExit({&gQuiet, &gInfo, &gUnemulated, &gSanitizer, &gTables});
  if (!TheRig()) {
    TheRig() = std::make_unique<Rig>();
  }
}

// The next RunSwSmiInput or PrepareSwSmiFuzzing builds a new machine.
void ReleaseSwSmiMachine() { TheRig().reset(); }

SwSmiOutcome RunSwSmiInput(const uint8_t *Data, size_t Size) {
  auto Start = std::chrono::steady_clock::now();
  SwSmiOutcome Out;
  Out.Rejected = DecodeSwSmi(Data, Size, Out.Case);
  if (Out.Rejected != SwSmiReject::None) {
    gStats.Count(CounterFor(Out.Rejected), Start);
    return Out;
  }
  if (!TheRig()) {
    TheRig() = std::make_unique<Rig>();
  }
  Rig &R = *TheRig();
  Machine &M = *R.M;
  const SwSmiCase &C = Out.Case;
  *R.Level = SwSmiMessageLevel(C.DebugInfo);
  M.Variables().Clear();
  M.Services().ClearLog();
  R.Watch->Begin();
  tool::Event &E = R.Played.Events.back();
  E.Kind = tool::EventKind::Smi;
  E.Value = MOVRA_SMA_CONFIGURE_SW_SMI_VALUE;
  E.Cpu = C.Cpu;
  E.Rbx = C.Rbx;
  E.Block.reset();
  if (C.PlaceBlock) {
    E.Block = tool::BlockSetup{C.Ebx, true, std::vector<uint8_t>(C.Block.begin(), C.Block.end())};
  }
  R.History.Events.push_back(tool::PlayOne(M, E, R.Played.Events.size() - 1, tool::RunOptions()));
  JudgeLastEvent(R.Played, R.History);
  const tool::EventResult &Played = R.History.Events.back();
  Check(Played.Ran && Played.Status.has_value(), "one handler answers");
  Out.Status = *Played.Status;
  if (C.Outside && Played.Block.has_value() && Played.Block->After.size() >= kBlockSize) {
    Out.After.emplace();
    std::memcpy(Out.After->data(), Played.Block->After.data(), kBlockSize);
  }
  if (const Variable *V = M.Variables().Find(MOVRA_BAR_HMBXCTL_VARIABLE_NAME, EFI_GUID MOVRA_BAR_HMBXCTL_VARIABLE_GUID)) {
    Out.Stored = V->Data;
  }
  R.History.Events.pop_back();
  // The judge held the status, the block, the variable and the pool to the
  // driver's rules. It reads the machine's log of stores; SMRAM's tables,
  // which that log leaves out, are held to their copy here.
  std::vector<MemoryChange> Stray = C.Outside ? R.Watch->WrittenOutside({{C.Ebx, kBlockSize}}) : R.Watch->WrittenOutside({});
  if (!Stray.empty()) {
    const bool Accepted = C.Ebx != 0 && RuleOnBuffer(R.Rules, C.Ebx, kBlockSize).Verdict == BufferVerdict::Accepted;
    Broken(std::string(Accepted ? "an accepted block" : "a refused block") + ", and memory outside it was written:\n" +
           FormatChanges(Stray));
  }
  R.Watch->Release({C.Ebx, kBlockSize});
  gStats.Count(C.DebugInfo ? gInfo : gQuiet, Start);
  return Out;
}

} // namespace emu::fuzz
