#include "Core/Efi.h"

#include <Protocol/MovraSmaConfigure.h>

#include "Player/Runner.h"

#include "Devices/RegisterWindow.h"
#include "Machine/Machine.h"
#include "Memory/PhysicalMemory.h"
#include "Findings/BufferModel.h"
#include "Findings/Judge.h"
#include "Findings/ReadFindings.h"
#include "Core/StatusNames.h"


#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string_view>

namespace emu::tool {
namespace {

constexpr uint64_t kBlockSize = sizeof(MOVRA_SMA_CONFIGURE_REQUEST);

struct Refusal {
  std::string Pointer;
  std::string Message;
};

// The note of a call the machine refused, that faulted or that the module
// turned down; false when the call ran to an answer of its own.
bool NotedOutcome(bool Ran, const std::string &Fault, const std::string &Refused, EventResult &Out) {
  if (!Ran) {
    Out.Ran = false;
    Out.Note = "refused by the machine: " + (Fault.empty() ? std::string("the module had already failed") : Fault);
  } else if (!Fault.empty()) {
    Out.Note = Fault;
    Out.Faulted = true;
  } else if (!Refused.empty()) {
    Out.Note = Refused;
  } else {
    return false;
  }
  return true;
}

bool Overlap(uint64_t A, uint64_t ALength, uint64_t B, uint64_t BEnd) { return A < BEnd && B < A + ALength; }

// The module's own SMRAM test: such a buffer is refused before it is read.
bool InSmramMap(const PlatformConfig &P, uint64_t Address, uint64_t Length) {
  for (const EFI_SMRAM_DESCRIPTOR &R : P.Smram) {
    if ((R.CpuStart <= Address && Address < R.CpuStart + R.PhysicalSize) || (Address <= R.CpuStart && R.CpuStart < Address + Length)) {
      return true;
    }
  }
  return false;
}

// The register window's range, or an empty one where no window is decoded.
struct Span {
  uint64_t Base = 0;
  uint64_t End = 0;
};

Span WindowOf(const PlatformConfig &P) {
  uint64_t Base = P.Board.WindowBaseRegister & 0xFFFFFF00u;
  if (!P.Board.WindowFunctionPresent || Base == 0) {
    return Span{};
  }
  return Span{Base, Base + RegisterWindow::kSize};
}

// Every address the module will be handed must be emulated in this build,
// or its first touch would take the host process down; and neither the
// scenario nor the module may write over the platform's own tables.
bool CheckAddresses(const Scenario &S, Refusal &Why) {
  const std::string Owned = " holds the platform's own tables (RAM " + Hex(PhysicalMemory::kRamBase) + "-" + Hex(layout::kScratchBase - 1) +
                            ", SMRAM " + Hex(layout::kSmst) + "-" + Hex(layout::kSmmImage - 1) + ") or the image's pages (SMRAM " +
                            Hex(layout::kSmmImage) + "-" + Hex(layout::kSmmPool - 1) + "); use RAM from " + Hex(layout::kScratchBase);
  for (const Event &E : S.Events) {
    if (E.Kind != EventKind::Smi) {
      continue;
    }
    if (E.Block.has_value()) {
      uint64_t Length = std::max<uint64_t>(E.Block->Bytes.size(), kBlockSize);
      if (!PhysicalMemory::IsEmulated(E.Block->Address, Length)) {
        Why = {E.Pointer, "the block at " + Hex(E.Block->Address) + " lies where this build emulates no memory (RAM is " +
                              Hex(PhysicalMemory::kRamBase) + "-" + Hex(PhysicalMemory::kRamEnd - 1) + ", SMRAM " +
                              Hex(PhysicalMemory::kSmramBase) + "-" + Hex(PhysicalMemory::kSmramEnd - 1) + ")"};
        return false;
      }
      Span Window = WindowOf(S.Platform);
      if (Overlap(E.Block->Address, Length, Window.Base, Window.End)) {
        Why = {E.Pointer, "the block at " + Hex(E.Block->Address) + " lies in the register window (" + Hex(Window.Base) + "-" +
                              Hex(Window.End - 1) + "), whose bytes are the device's registers: a scenario cannot fill them; give " +
                              "rbx alone to hand the module that address"};
        return false;
      }
      if (Overlap(E.Block->Address, Length, PhysicalMemory::kRamBase, layout::kScratchBase) ||
          Overlap(E.Block->Address, Length, layout::kSmst, layout::kSmmPool)) {
        Why = {E.Pointer, "the block at " + Hex(E.Block->Address) + Owned};
        return false;
      }
    }
    uint64_t Ebx = E.Rbx & 0xFFFFFFFFull;
    if (Ebx == 0) {
      continue;
    }
    if (!PhysicalMemory::IsEmulated(Ebx, kBlockSize)) {
      Why = {E.Pointer, "EBX " + Hex(Ebx) + " names memory this build does not emulate; the module would read it"};
      return false;
    }
    // Only the image's form of the module lies there: what the report
    // shows at EBX would differ between the two.
    if (Overlap(Ebx, kBlockSize, layout::kSmmImage, layout::kSmmImageEnd)) {
      Why = {E.Pointer, "EBX " + Hex(Ebx) + " names the image's pages (SMRAM " + Hex(layout::kSmmImage) + "-" +
                            Hex(layout::kSmmImageEnd - 1) + "), which hold the module only with --image; name SMRAM from " +
                            Hex(layout::kSmmPool)};
      return false;
    }
    // The module refuses what the SMRAM map covers without touching it.
    if (Overlap(Ebx, kBlockSize, PhysicalMemory::kRamBase, layout::kScratchBase) ||
        (Overlap(Ebx, kBlockSize, layout::kSmst, layout::kSmmPool) && !InSmramMap(S.Platform, Ebx, kBlockSize))) {
      Why = {E.Pointer, "EBX " + Hex(Ebx) + Owned};
      return false;
    }
  }
  return true;
}

std::string FunctionName(Machine &M, uint64_t ModuleOffset) {
  std::string Name = M.FunctionAt(ModuleOffset);
  return Name.empty() ? "ZuldMovraSmm+" + Hex(ModuleOffset) : Name;
}

// Each UART's transcript by entry, so an event's console is read from its
// own bytes on and the transcript is never rebuilt per event.
struct ConsoleMark {
  size_t Entries[2];
};

ConsoleMark MarkConsole(Machine &M) { return ConsoleMark{{M.Devices().Uart(0).TranscriptSize(), M.Devices().Uart(1).TranscriptSize()}}; }

std::vector<std::string> ConsoleSince(Machine &M, unsigned Uart, size_t From) { return SplitLines(M.Devices().Uart(Uart).TextFrom(From)); }

bool IsAssertionLine(const std::string &Line) { return Line.rfind("ASSERT [", 0) == 0; }

uint32_t MessageLevelOf(const PlatformConfig &C) {
  const auto &Cells = C.Board.CmosCells;
  return uint32_t(Cells[0x7A]) | uint32_t(Cells[0x7B]) << 8 | uint32_t(Cells[0x7C]) << 16 | uint32_t(Cells[0x7D]) << 24;
}

// An SMI 0xE0's block judged by the model from what the platform has
// answered the module so far.
ModelAnswer ModelVerdict(Machine &M, uint64_t Buffer, uint64_t Length) {
  const Machine::DeliveredCalls &D = M.Delivered();
  std::vector<EventCalls> Given;
  for (const auto &[EndOfDxe, Calls] : D.Events) {
    Given.push_back({EndOfDxe ? PlatformEvent::EndOfDxe : PlatformEvent::ReadyToLock, Calls});
  }
  return AskModel(RulesFor(M.Config(), DeliveryFromCalls(M.Config(), D.Load, Given)), Buffer, Length);
}

} // namespace

static std::vector<VariableResult> VariablesOf(Machine &M) {
  std::vector<VariableResult> All;
  for (const Variable &V : M.Variables().All()) {
    VariableResult Out;
    Out.Name = Utf16ToUtf8(V.Name);
    Out.Guid = GuidText(reinterpret_cast<const uint8_t *>(&V.Guid));
    Out.Attributes = V.Attributes;
    Out.Data = V.Data;
    All.push_back(std::move(Out));
  }
  return All;
}

void ObserveEnd(Machine &M, const PlatformConfig &Config, RunResult &R) {
  R.Variables = VariablesOf(M);
  BoardReport Board = M.Devices().Report();
  R.TranscriptsDiffer = Board.TranscriptsDiffer;
  for (unsigned I = 0; I < 2; ++I) {
    const UartReport &U = Board.Uarts[I];
    UartResult &Out = R.Uarts[I];
    Out.Base = U.Base;
    Out.State = UartPresenceName(Config.Board.Uarts[I].Presence);
    Out.Text = U.Text;
    Out.LineSettings = U.LineSettings;
    Out.Current = U.Attached ? U.Current : "";
    Out.KeptPowerOn = U.KeptPowerOn;
    Out.LostBytes = U.LostBytes;
    Out.DroppedBytes = U.DroppedBytes;
    Out.NotSentBytes = U.NotSentBytes;
    Out.MaskedBytes = U.MaskedBytes;
    Out.Notes = UartFateLines(U);
    Uart16550 &Part = M.Devices().Uart(I);
    const SerialRoute &Route = M.Devices().Route(I);
    Out.Reached = U.Attached && Route.AnswersAt() == U.Base;
    for (size_t Why = 0; Why < size_t(SerialSilence::Count); ++Why) {
      Out.Reached = Out.Reached && Route.Silence(SerialSilence(Why)).Accesses == 0;
    }
    Out.Lcr = Part.Lcr();
    Out.Divisor = Part.Divisor();
    Out.LastFcr = Part.LastFcr();
    Out.FifosEnabled = Part.FifosEnabled();
  }
  for (ProgrammingDeparture &D : M.Devices().ProgrammingDepartures()) {
    R.Departures.push_back(DepartureResult{std::move(D.Rule), std::move(D.Text)});
  }
  for (const EventResult &E : R.Events) {
    for (const std::string &A : E.Assertions) {
      R.Assertions.push_back("event " + std::to_string(E.Index) + ": " + A);
    }
  }
  for (const std::string &Note : M.Devices().NoteLines()) {
    R.DeviceNotes.push_back(Note);
  }
  if (M.ImageSeesHostCpuid() && !Config.CpuHobMemorySpace.has_value()) {
    R.DeviceNotes.push_back("cpu: this host cannot make cpuid fault, so the image read the host's CPUID, not the scenario's answers");
  }
  R.PoolKnown = true;
  R.PoolBalance = int64_t(M.SmmPoolStats().OutstandingBytes);
  if (R.TraceOn) {
    const std::vector<AccessRecord> &Records = M.Trace().Records();
    for (const EventResult &E : R.Events) {
      for (size_t I = E.TraceFirst; I < E.TraceEnd && I < Records.size(); ++I) {
        const AccessRecord &A = Records[I];
        TraceLine Line{AccessTrace::Format(A), A.TimeNs, AccessKindName(A.Kind), A.Width, A.Address, A.Value, E.Index};
        if (A.Kind == AccessKind::Breakpoint) {
          // Offsets differ between the host build and the image; the function does not.
          Line.Text = Line.Text.substr(0, Line.Text.find(" at ")) + " in " + FunctionName(M, A.Address);
          Line.Address = 0;
        }
        R.Trace.push_back(Line);
      }
    }
    R.TraceDropped = M.Trace().Dropped();
    R.TraceCap = M.Trace().Cap();
  }
}

namespace {

// A block's bytes on the open bus keep nothing either: they come back as
// the module stored them, its logged stores laid over what it read, beside
// the RAM's bytes as read back and the window's as WindowStores left them.
void OpenBusStores(Machine &M, const std::vector<WriteResult> &Writes, BlockSnapshot &B) {
  const uint64_t Base = M.Devices().WindowBase();
  const bool Window = M.Devices().Window() != nullptr;
  auto Lost = [&](uint64_t At) { return !PhysicalMemory::IsRam(At, 1) && !(Window && Overlap(At, 1, Base, Base + RegisterWindow::kSize)); };
  bool Any = false;
  for (size_t I = 0; I < B.Before.size() && !Any; ++I) {
    Any = Lost(B.Address + I);
  }
  if (!Any) {
    return;
  }
  std::vector<uint8_t> Kept = B.Stored.empty() ? B.After : B.Stored;
  for (size_t I = 0; I < Kept.size(); ++I) {
    if (Lost(B.Address + I)) {
      Kept[I] = B.Before[I];
    } else if (B.Stored.empty() || !Overlap(B.Address + I, 1, Base, Base + RegisterWindow::kSize)) {
      Kept[I] = B.After[I];
    }
  }
  for (const WriteResult &W : Writes) {
    for (unsigned I = 0; I < W.Width; ++I) {
      const uint64_t At = W.Address + I;
      if (At >= B.Address && At < B.Address + Kept.size() && Lost(At)) {
        Kept[At - B.Address] = uint8_t(W.Value >> (8 * I));
      }
    }
  }
  B.Stored = std::move(Kept);
}

// The event's log of stores and of service calls; a store lies in the
// request block when all its bytes do.
void TakeLogs(Machine &M, uint32_t EventsBefore, uint64_t CallsBefore, EventResult &Out) {
  const std::vector<ServiceCall> Calls = M.Services().CallsSince(CallsBefore);
  for (const ServiceCall &C : Calls) {
    Out.Calls.push_back(CallResult{C.Service, C.Protocol, C.Status, C.Injected});
  }
  for (FenceFinding &F : M.TakeFenceFindings()) {
    (F.Injected ? Out.InjectedLeftovers : Out.Leftovers).push_back(std::move(F.Text));
  }
  if (M.Events() == EventsBefore) {
    return;
  }
  uint64_t Block = Out.Kind == EventKind::Smi ? Out.Rbx & 0xFFFFFFFFull : 0;
  for (const writewatch::WriteRecord &W : M.EventWrites()) {
    WriteResult R{W.Address, W.Width, W.Value};
    Out.Writes.push_back(R);
    bool InBlock = Block != 0 && W.Address >= Block && W.Address + W.Width <= Block + kBlockSize;
    if (InBlock && Out.Block.has_value()) {
      Out.Block->Written = true;
    } else if (!InBlock) {
      Out.Findings.push_back(R);
    }
  }
  Out.WritesDropped = M.Memory().EventWritesDropped();
  if (Out.Block.has_value()) {
    OpenBusStores(M, Out.Writes, *Out.Block);
  }
  const std::vector<HandedPointer> Handed = M.Services().HandedSince(CallsBefore);
  Out.Reads = EventReadLog(M, Handed);
  for (const HandedPointer &H : Handed) {
    Out.Handed.push_back(HandedResult{H.Service, H.Argument, H.Address, H.Length});
  }
  Out.ReadsDropped = M.Memory().EventReadsDropped();
  Out.ReadFindings = FindReadFindings(RulesFor(M, Out.Kind, Block, Calls), Out.Reads);
}

// A block in the register window: whether a store the window took since its
// From-th write reached it, and its bytes as the module stored them (what it
// read, each store laid over it), since the device keeps none of them.
void WindowStores(Machine &M, size_t From, BlockSnapshot &B) {
  RegisterWindow *Window = M.Devices().Window();
  if (Window == nullptr) {
    return;
  }
  const uint64_t Base = M.Devices().WindowBase();
  if (!Overlap(B.Address, B.Before.size(), Base, Base + RegisterWindow::kSize)) {
    return;
  }
  B.Stored = B.Before;
  const std::vector<WindowWrite> &Writes = Window->Writes();
  for (size_t N = From; N < Writes.size(); ++N) {
    const uint64_t At = Base + Writes[N].Offset;
    for (unsigned I = 0; I < Writes[N].Width; ++I) {
      if (At + I >= B.Address && At + I < B.Address + B.Stored.size()) {
        B.Stored[At + I - B.Address] = uint8_t(Writes[N].Value >> (8 * I));
        B.Written = true;
      }
    }
  }
}

void PlayEvent(Machine &M, const Event &E, EventResult &Out, const RunOptions &Options) {
  // The observer's "before" comes after the scenario's own writes.
  auto Starting = [&] {
    if (Options.Observe) {
      Options.Observe(M, Out.Index - 1, false);
    }
  };
  if (E.Kind != EventKind::Smi) {
    Starting();
  }
  switch (E.Kind) {
  case EventKind::Load:
    Out.Status = M.Load();
    for (const ConstructorStatus &C : M.ConstructorStatuses()) {
      Out.Constructors.push_back({C.Function, C.Status});
    }
    break;
  case EventKind::EndOfDxe: Out.Status = M.SignalEndOfDxe(); break;
  case EventKind::ReadyToLock: Out.Status = M.SignalReadyToLock(); break;
  case EventKind::Smi: {
    if (E.Block.has_value()) {
      BlockSnapshot B;
      B.Address = E.Block->Address;
      B.Placed = true;
      M.Memory().Write(B.Address, E.Block->Bytes.data(), E.Block->Bytes.size());
      B.Before.resize(std::max<size_t>(E.Block->Bytes.size(), kBlockSize));
      M.Memory().Read(B.Address, B.Before.data(), B.Before.size());
      Out.Block = B;
    } else if ((E.Rbx & 0xFFFFFFFFull) != 0) {
      // Show what lies at EBX, as the caller left it.
      BlockSnapshot B;
      B.Address = E.Rbx & 0xFFFFFFFFull;
      B.Before.resize(kBlockSize);
      M.ReadAsSeen(B.Address, B.Before.data(), B.Before.size());
      Out.Block = B;
    }
    if (E.Value == MOVRA_SMA_CONFIGURE_SW_SMI_VALUE) {
      Out.Model = ModelVerdict(M, E.Rbx & 0xFFFFFFFFull, kBlockSize);
    }
    size_t WindowWrites = M.Devices().Window() != nullptr ? M.Devices().Window()->Writes().size() : 0;
    M.SetSavedRegister(E.Cpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, E.Rbx);
    Starting();
    SmiResult R = E.ExecutingCpu ? M.RaiseSwSmi(E.Value, E.Cpu, *E.ExecutingCpu) : M.RaiseSwSmi(E.Value, E.Cpu);
    Out.Handled = R.Handled;
    if (NotedOutcome(R.Ran, R.Fault, R.Refused, Out)) {
    } else if (!R.Handled) {
      Out.Note = "no handler is registered for " + Hex(E.Value, 2);
    } else if (R.Statuses.size() == 1) {
      Out.Status = R.Statuses[0];
    } else {
      std::string List;
      for (EFI_STATUS S : R.Statuses) {
        List += (List.empty() ? "" : ", ") + StatusText(S);
      }
      Out.Note = std::to_string(R.Statuses.size()) + " handlers answered: " + List;
      Out.Status = R.Statuses.back();
    }
    if (Out.Block.has_value()) {
      Out.Block->After.resize(Out.Block->Before.size());
      M.ReadAsSeen(Out.Block->Address, Out.Block->After.data(), Out.Block->After.size());
      WindowStores(M, WindowWrites, *Out.Block);
    }
    break;
  }
  case EventKind::BufferCheck: {
    Out.Address = E.Address;
    Out.Length = E.Length;
    Out.Model = ModelVerdict(M, E.Address, E.Length);
    BufferCheckAnswer A = M.AskBufferCheck(E.Address, E.Length);
    if (NotedOutcome(A.Ran, A.Fault, A.Refused, Out)) {
    } else if (!A.Found) {
      Out.Note = "not asked: the module names no SmmIsBufferOutsideSmmValid";
    } else {
      Out.CheckAccepted = A.Accepted;
    }
    break;
  }
  case EventKind::ServiceCall: {
    ServiceCallResult R = M.CallRequestOperation(E.NullThis, E.NullResult, E.ResultBefore);
    Out.ProtocolFound = R.Found;
    Out.ResultBefore = E.ResultBefore;
    Out.ResultAfter = R.Result;
    if (NotedOutcome(R.Ran, R.Fault, R.Refused, Out)) {
    } else if (!R.Found) {
      Out.Note = "not called: the controller service protocol is not in the SMM protocol database, so there is no RequestOperation to call";
    } else {
      Out.Status = R.Status;
    }
    break;
  }
  }
}

} // namespace

std::vector<RamRange> MachineRam() { return {{PhysicalMemory::kRamBase, PhysicalMemory::kRamEnd - PhysicalMemory::kRamBase}}; }

uint64_t RegisterWindowSize() { return RegisterWindow::kSize; }

bool CheckScenario(const Scenario &S, std::string &Error) {
  Refusal Why;
  if (!CheckAddresses(S, Why)) {
    Error = "at " + Why.Pointer + ": " + Why.Message;
    return false;
  }
  return true;
}

std::optional<ModuleIdentity> PlaceModule(const Scenario &S, const ModuleChoice &Module, std::string &Why) {
  try {
    Machine M(S.Platform, Module);
    return M.Identity();
  } catch (const std::exception &E) {
    Why = std::string("the module cannot be loaded: ") + E.what();
    return std::nullopt;
  }
}


EventResult PlayOne(Machine &M, const Event &E, size_t Index, const RunOptions &Options) {
  EventResult Out;
  Out.Index = Index + 1;
  Out.Kind = E.Kind;
  Out.Label = E.Label;
  Out.Pointer = E.Pointer;
  Out.Ran = true;
  Out.Value = E.Value;
  Out.Cpu = E.Cpu;
  Out.ExecutingCpu = E.ExecutingCpu;
  Out.Rbx = E.Rbx;
  Out.NullThis = E.NullThis;
  Out.NullResult = E.NullResult;
  Out.TraceFirst = M.Trace().Records().size();
  const uint64_t AccessesBefore = M.Trace().Count();
  ConsoleMark Before = MarkConsole(M);
  size_t Breakpoints = M.Breakpoints().size();
  uint32_t EventsBefore = M.Events();
  uint64_t CallsBefore = M.Services().Sequence();
  const uint64_t Started = M.Clock().NowNs();

  const bool FailedBefore = M.ModuleFault().has_value();
  const uint64_t PoolBefore = M.SmmPoolStats().OutstandingBytes;
  const Machine::PoolMark ProblemsBefore = M.PoolProblemMark();
  PlayEvent(M, E, Out, Options);
  if (M.PoolProblemMark() != ProblemsBefore) {
    Out.PoolProblems = M.PoolProblemsSince(ProblemsBefore);
  }
  Out.DurationNs = M.Clock().NowNs() - Started;
  Out.PoolChange = int64_t(M.SmmPoolStats().OutstandingBytes) - int64_t(PoolBefore);
  Out.OverBudget = E.Kind == EventKind::Smi && Options.SmiBudgetNs.has_value() && Out.DurationNs > *Options.SmiBudgetNs;
  TakeLogs(M, EventsBefore, CallsBefore, Out);
  for (const CallResult &C : Out.Calls) {
    if (C.Service == "SmmVariable->SmmSetVariable") {
      Out.VariablesAfter = VariablesOf(M);
      break;
    }
  }
  // The module never returned from a hung event: no status, a finding.
  constexpr std::string_view kHang = "module hang: ";
  if (!FailedBefore && M.ModuleFault().has_value() && M.ModuleFault()->rfind(kHang, 0) == 0) {
    Out.Hang = M.ModuleFault()->substr(kHang.size());
    Out.Status.reset();
    Out.Note = "ended by the watchdog: " + Out.Hang;
  } else if (!FailedBefore && M.ModuleFault().has_value() && !Out.Faulted) {
    // A fault outside an SMI or a protocol call (load, a notification).
    Out.Faulted = true;
    if (Out.Note.empty()) {
      Out.Note = *M.ModuleFault();
    }
  }
  if (Options.Observe) {
    Options.Observe(M, Index, true);
  }

  Out.TraceEnd = M.Trace().Records().size();
  if (Options.Trace) {
    Out.TraceDropped = (M.Trace().Count() - AccessesBefore) - (Out.TraceEnd - Out.TraceFirst);
  }
  // Lines as the first UART showed them, or the second when the first
  // showed nothing at all.
  unsigned Console = M.Devices().Uart(0).ShowsText() ? 0 : 1;
  Out.Console = ConsoleSince(M, Console, Before.Entries[Console]);
  Out.ConsoleUart = Console;
  // "ASSERT_EFI_ERROR (Status = ...)" comes first; fold it into the
  // assertion line it introduces.
  std::string Prelude;
  for (const std::string &Line : Out.Console) {
    if (Line.rfind("ASSERT_EFI_ERROR", 0) == 0) {
      size_t Open = Line.find('(');
      Prelude = Open == std::string::npos ? Line : Line.substr(Open);
    } else if (IsAssertionLine(Line)) {
      Out.Assertions.push_back(Prelude.empty() ? Line : Line + " " + Prelude);
      Prelude.clear();
    }
  }
  // A silent console still shows an assertion as its breakpoint.
  if (Out.Assertions.empty()) {
    for (size_t B = Breakpoints; B < M.Breakpoints().size(); ++B) {
      Out.Assertions.push_back("breakpoint in " + FunctionName(M, M.Breakpoints()[B].ModuleOffset));
    }
  }
  return Out;
}

namespace {

void StartResult(const Scenario &S, const RunOptions &Options, RunResult &Result) {
  const PlatformConfig &Config = S.Platform;
  Result = RunResult();
  Result.Name = S.Name;
  Result.Source = S.Source;
  Result.Description = S.Description;
  Result.MessageLevel = MessageLevelOf(Config);
  Result.Baud = Board::BaudForCell(Config.Board.CmosCells[Board::kBaudCell]);
  Result.TraceOn = Options.Trace;
  Result.WritesExact = PhysicalMemory::SeesUnchangedWrites();
  Result.ReadsWatched = PhysicalMemory::ReadsWatched();
  Result.SmiBudgetNs = Options.SmiBudgetNs;
}

bool PlayAll(Machine &M, const Scenario &S, const RunOptions &Options, RunResult &Result, std::string &Error) {
  try {
    ModuleIdentity Module = M.Identity();
    Result.ModuleIsImage = Module.Image;
    Result.ModulePath = Module.Path;
    Result.ModuleSha256 = Module.Sha256;
    PhysicalMemory::StoreSource Stores = PhysicalMemory::NextStoreSource();
    Result.StoreLog = PhysicalMemory::StoreSourceName(Stores);
    Result.DirtyPages = PhysicalMemory::DirtyPagesName(Stores);
  } catch (const std::exception &E) {
    Error = std::string("the module cannot be loaded: ") + E.what();
    return false;
  }
  M.Trace().Enable(Options.Trace);

  try {
    for (size_t I = 0; I < S.Events.size(); ++I) {
      Result.Events.push_back(PlayOne(M, S.Events[I], I, Options));
    }
  } catch (const std::exception &E) {
    Error = std::string("the emulated machine failed: ") + E.what();
    return false;
  }
  ObserveEnd(M, S.Platform, Result);
  Result.Findings = JudgeRun(S, Result);
  return true;
}

} // namespace

bool RunScenario(const Scenario &S, const RunOptions &Options, RunResult &Result, std::string &Error) {
  if (!CheckScenario(S, Error)) {
    return false;
  }
  StartResult(S, Options, Result);
  std::unique_ptr<Machine> M;
  try {
    M = std::make_unique<Machine>(S.Platform, Options.Module);
  } catch (const std::exception &E) {
    Error = std::string("the emulated machine cannot be built: ") + E.what();
    return false;
  }
  return PlayAll(*M, S, Options, Result, Error);
}

bool RunScenarioOn(std::unique_ptr<Machine> &M, const Scenario &S, const RunOptions &Options, RunResult &Result, std::string &Error) {
  if (!CheckScenario(S, Error)) {
    return false;
  }
  StartResult(S, Options, Result);
  try {
    if (M) {
      M->Reset(S.Platform);
    } else {
      M = std::make_unique<Machine>(S.Platform, Options.Module);
    }
  } catch (const std::exception &E) {
    // A reset that threw left parts destroyed, which the machine's own
    // destructor would destroy again: it is let go, not kept or destroyed.
    (void)M.release();
    Error = std::string("the emulated machine cannot be built: ") + E.what();
    return false;
  }
  return PlayAll(*M, S, Options, Result, Error);
}

} // namespace emu::tool
