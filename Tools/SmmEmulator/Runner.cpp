#include "Core/Efi.h"

#include <Protocol/MovraSmaConfigure.h>

#include "Runner.h"

#include "Devices/RegisterWindow.h"
#include "Machine/Machine.h"
#include "Memory/PhysicalMemory.h"
#include "StatusNames.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>

namespace emu::tool {
namespace {


// Taken from the structure the module shares, so the range checks here follow its layout. The
// parser writes 36 bytes and fixed field offsets, which must be kept in step with it.
constexpr uint64_t kBlockSize = sizeof(MOVRA_SMA_CONFIGURE_REQUEST);

// The first reason a scenario was turned down. Pointer is the event's place in the scenario, which
// CheckScenario puts in front of Message.
struct Refusal {
  std::string Pointer;
  std::string Message;
};

std::string ServiceList() {
  std::string List;
  for (const std::string &Name : KnownServices()) {
    List += List.empty() ? "" : ", ";
    List += Name;
  }
  return List;
}

const char *PresenceName(UartPresence Presence) {
  switch (Presence) {
  case UartPresence::Present: return "present";
  case UartPresence::Absent: return "absent";
  case UartPresence::Stuck: return "stuck";
  }
  return "?";
}

// The machine's view of a scenario's platform; a refusal names the field
// the machine cannot take.
bool ToConfig(const PlatformSetup &P, PlatformConfig &C, Refusal &Why) {
  C.Smram.clear();
  for (const SmramRange &R : P.Smram) {
    C.Smram.push_back(EFI_SMRAM_DESCRIPTOR{R.PhysicalStart, R.CpuStart, R.Size, R.State});
  }
  if (P.CpuHob.has_value()) {
    C.CpuHobMemorySpace = P.CpuHob->SizeOfMemorySpace;
    C.CpuHobIoSpace = P.CpuHob->SizeOfIoSpace;
  } else {
    C.CpuHobMemorySpace.reset();
  }
  C.Cpuid.SetHighestExtendedLeaf(P.Cpuid.MaxExtendedLeaf);
  C.Cpuid.SetPhysicalAddressBits(P.Cpuid.PhysicalAddressBits);
  C.Gcd.clear();
  for (const GcdEntry &G : P.Gcd) {
    C.Gcd.push_back(EFI_GCD_MEMORY_SPACE_DESCRIPTOR{G.Base, G.Length, G.Capabilities, G.Attributes, EFI_GCD_MEMORY_TYPE(G.Type), nullptr, nullptr});
  }
  if (P.MemoryAttributesTable.has_value()) {
    MemoryAttributesTableConfig T;
    T.Version = P.MemoryAttributesTable->Version;
    T.DescriptorSize = P.MemoryAttributesTable->DescriptorSize;
    T.Flags = P.MemoryAttributesTable->Reserved;
    for (const MatEntry &M : P.MemoryAttributesTable->Entries) {
      EFI_MEMORY_DESCRIPTOR D{};
      D.Type = M.Type;
      D.PhysicalStart = M.PhysicalStart;
      D.VirtualStart = M.VirtualStart;
      D.NumberOfPages = M.Pages;
      D.Attribute = M.Attribute;
      T.Entries.push_back(D);
    }
    C.MemoryAttributesTable = T;
  } else {
    C.MemoryAttributesTable.reset();
  }
  C.NumberOfCpus = P.Cpus;

  C.Protocols.SmmBase2 = P.Protocols.SmmBase2;
  C.Protocols.SmmAccess2 = P.Protocols.SmmAccess2;
  C.Protocols.SwDispatch2 = P.Protocols.SwDispatch2;
  C.Protocols.SmmCpu = P.Protocols.SmmCpu;
  C.Protocols.SmmVariable = P.Protocols.Variable.Present;
  C.Protocols.PointerChecker = P.Protocols.PointerChecker;
  C.Protocols.Operation = P.Protocols.Operation.Present;
  C.Protocols.OperationStatus = P.Protocols.Operation.Returns;

  C.Faults = FaultPlan();
  for (const FaultSetup &F : P.Faults) {
    if (!IsKnownService(F.Service)) {
      Why = {F.Pointer + "/service", "unknown service \"" + F.Service + "\"; the machine's services are: " + ServiceList()};
      return false;
    }
    FaultRule Rule;
    Rule.Service = F.Service;
    Rule.Call = F.Call;
    Rule.Status = F.Status;
    Rule.SucceedWithNull = F.ReturnNull;
    if (!F.Protocol.empty()) {
      Rule.Protocol = GuidByName(F.Protocol);
      if (!Rule.Protocol.has_value()) {
        Why = {F.Pointer + "/protocol", "unknown protocol \"" + F.Protocol +
                                            "\"; expected one of: SmmBase2, SmmAccess2, SmmSwDispatch2, SmmCpu, SmmVariable, SmmEndOfDxe, "
                                            "SmmReadyToLock, MovraSmmService, MovraSmmOperation, ZuldSmmExternalPointerChecker"};
        return false;
      }
    }
    if (F.ReturnNull && F.Service != "gSmst->SmmAllocatePool") {
      Why = {F.Pointer + "/returnNull", "only gSmst->SmmAllocatePool can succeed with a NULL buffer"};
      return false;
    }
    C.Faults.Add(Rule);
  }
  if (P.Protocols.Variable.SetVariableStatus.has_value()) {
    C.Faults.Fail("SmmVariable->SmmSetVariable", *P.Protocols.Variable.SetVariableStatus);
  }

  for (size_t I = 0; I < 2; ++I) {
    const UartSetup &U = P.Uarts[I];
    UartConfig &Out = C.Board.Uarts[I];
    Out.Presence = U.State == UartState::Present ? UartPresence::Present : U.State == UartState::Absent ? UartPresence::Absent : UartPresence::Stuck;
    Out.HasFifo = U.HasFifo;
    Out.InitialLcr = U.Lcr;
    Out.InitialDivisor = U.Divisor;
    Out.FifoEnabled = U.FifoEnabled;
    Out.FifoUsable = U.FifoUsable;
    Out.AbsentReads = U.AbsentReads;
  }
  for (const auto &[Index, Value] : P.Cmos) {
    C.Board.CmosCells[Index] = Value;
  }
  C.Board.FifoSelector = P.FifoSelector;
  C.Board.WindowFunctionPresent = P.Window.Present;
  C.Board.WindowBaseRegister = P.Window.Base;
  C.Board.RangeMirror = P.Window.RangeMirror;
  C.Board.EnableMirror = P.Window.EnableMirror;
  C.Board.SuperIoPresent = P.SuperIo.Present;
  C.Board.SuperIoActivate[3] = P.SuperIo.Ldn3Activate;
  C.Board.SuperIoActivate[2] = P.SuperIo.Ldn2Activate;
  C.Board.SuperIoIoBase[3] = P.SuperIo.Ldn3Base;
  C.Board.SuperIoIoBase[2] = P.SuperIo.Ldn2Base;
  C.Board.DecodePair = P.DecodePair;
  return true;
}

// The first range is a start and a length, the second a start and an exclusive end. Ranges that
// merely touch do not overlap: 0x1000 with length 0x24 ends where a range from 0x1024 begins. A
// second range of 0 to 0 overlaps nothing, because no unsigned A is below 0.
bool Overlap(uint64_t A, uint64_t ALength, uint64_t B, uint64_t BEnd) { return A < BEnd && B < A + ALength; }

// The module's own SMRAM test: such a buffer is refused before it is read.
bool InSmramMap(const PlatformSetup &P, uint64_t Address, uint64_t Length) {
  for (const SmramRange &R : P.Smram) {
    if ((R.CpuStart <= Address && Address < R.CpuStart + R.Size) || (Address <= R.CpuStart && R.CpuStart < Address + Length)) {
      return true;
    }
  }
  return false;
}

// Every address the module will be handed must be emulated in this build,
// or its first touch would take the host process down; and neither the
// scenario nor the module may write over the platform's own tables.
bool CheckAddresses(const Scenario &S, Refusal &Why) {
  const std::string Owned = " holds the platform's own tables (RAM " + Hex(PhysicalMemory::kRamBase) + "-" + Hex(layout::kScratchBase - 1) +
                            ", SMRAM " + Hex(layout::kSmst) + "-" + Hex(layout::kSmmPool - 1) + "); use RAM from " + Hex(layout::kScratchBase);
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
    // The module refuses what the SMRAM map covers without touching it.
    if (Overlap(Ebx, kBlockSize, PhysicalMemory::kRamBase, layout::kScratchBase) ||
        (Overlap(Ebx, kBlockSize, layout::kSmst, layout::kSmmPool) && !InSmramMap(S.Platform, Ebx, kBlockSize))) {
      Why = {E.Pointer, "EBX " + Hex(Ebx) + Owned};
      return false;
    }
  }
  return true;
}

struct ConsoleMark {
  size_t Bytes[2];
};

ConsoleMark MarkConsole(Machine &M) {
  return ConsoleMark{{M.Devices().Uart(0).Text().size(), M.Devices().Uart(1).Text().size()}};
}

std::vector<std::string> ConsoleSince(Machine &M, unsigned Uart, size_t From) {
  std::string Text = M.Devices().Uart(Uart).Text();
  return SplitLines(From < Text.size() ? Text.substr(From) : std::string());
}

// rfind with position 0 looks at the start of the line and nowhere else, so the text further along
// does not count.
bool IsAssertionLine(const std::string &Line) { return Line.rfind("ASSERT [", 0) == 0; }

// The inverse of what ParseConsole stores: least significant byte first, so cells 42 00 00 80 give
// 0x80000042. The casts come before the shifts because a promoted int could not hold 0x80 shifted
// by 24.
uint32_t MessageLevelOf(const PlatformConfig &C) {
  const auto &Cells = C.Board.CmosCells;
  return uint32_t(Cells[0x7A]) | uint32_t(Cells[0x7B]) << 8 | uint32_t(Cells[0x7C]) << 16 | uint32_t(Cells[0x7D]) << 24;
}

void Observe(Machine &M, const PlatformConfig &Config, RunResult &R) {
  for (const Variable &V : M.Variables().All()) {
    VariableResult Out;
    Out.Name = Utf16ToUtf8(V.Name);
    Out.Guid = GuidText(reinterpret_cast<const uint8_t *>(&V.Guid));
    Out.Attributes = V.Attributes;
    Out.Data = V.Data;
    R.Variables.push_back(Out);
  }
  BoardReport Board = M.Devices().Report();
  R.TranscriptsDiffer = Board.TranscriptsDiffer;
  for (unsigned I = 0; I < 2; ++I) {
    const UartReport &U = Board.Uarts[I];
    UartResult &Out = R.Uarts[I];
    Out.Base = U.Base;
    Out.State = PresenceName(Config.Board.Uarts[I].Presence);
    Out.Text = U.Text;
    Out.LineSettings = U.LineSettings;
    Out.Current = U.Attached ? U.Current : "";
    Out.LostBytes = U.LostBytes;
    Out.DroppedBytes = U.DroppedBytes;
    Out.NotSentBytes = U.NotSentBytes;
    Out.MaskedBytes = U.MaskedBytes;
    Out.Notes = UartFateLines(U);
  }
  for (const EventResult &E : R.Events) {
    for (const std::string &A : E.Assertions) {
      R.Assertions.push_back("event " + std::to_string(E.Index) + ": " + A);
    }
  }
  for (const std::string &Problem : M.PoolProblems()) {
    R.DeviceNotes.push_back("pool: " + Problem);
  }
  for (const std::string &Note : M.Devices().NoteLines()) {
    R.DeviceNotes.push_back(Note);
  }
  if (M.ModuleFault().has_value()) {
    R.DeviceNotes.push_back("module: " + *M.ModuleFault());
  }
  R.PoolKnown = true;
  R.PoolBalance = int64_t(M.SmmPoolStats().OutstandingBytes);
  if (R.TraceOn) {
    const std::vector<AccessRecord> &Records = M.Trace().Records();
    for (const EventResult &E : R.Events) {
      for (size_t I = E.TraceFirst; I < E.TraceEnd && I < Records.size(); ++I) {
        const AccessRecord &A = Records[I];
        R.Trace.push_back(TraceLine{AccessTrace::Format(A), A.TimeNs, AccessKindName(A.Kind), A.Width, A.Address, A.Value, E.Index});
      }
    }
    R.TraceDropped = M.Trace().Dropped();
    R.TraceCap = M.Trace().Cap();
  }
}

void PlayEvent(Machine &M, const Event &E, EventResult &Out) {
  switch (E.Kind) {
  case EventKind::Load:
    Out.Status = M.Load();
    break;
  case EventKind::EndOfDxe:
    Out.Status = M.SignalEndOfDxe();
    break;
  case EventKind::ReadyToLock:
    Out.Status = M.SignalReadyToLock();
    break;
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
      M.Memory().Read(B.Address, B.Before.data(), B.Before.size());
      Out.Block = B;
    }
    M.SetSavedRegister(E.Cpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, E.Rbx);
    SmiResult R = E.ExecutingCpu ? M.RaiseSwSmi(E.Value, E.Cpu, *E.ExecutingCpu) : M.RaiseSwSmi(E.Value, E.Cpu);
    Out.Handled = R.Handled;
    if (!R.Ran) {
      Out.Ran = false;
      Out.Note = "refused by the machine: " + (R.Fault.empty() ? std::string("the module had already failed") : R.Fault);
    } else if (!R.Fault.empty()) {
      Out.Note = "the module " + R.Fault;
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
      M.Memory().Read(Out.Block->Address, Out.Block->After.data(), Out.Block->After.size());
    }
    break;
  }
  case EventKind::ServiceCall: {
    ServiceCallResult R = M.CallRequestOperation(E.NullThis, E.NullResult, E.ResultBefore);
    Out.ProtocolFound = R.Found;
    Out.ResultBefore = E.ResultBefore;
    Out.ResultAfter = R.Result;
    if (!R.Ran) {
      Out.Ran = false;
      Out.Note = "refused by the machine: " + (R.Fault.empty() ? std::string("the module had already failed") : R.Fault);
    } else if (!R.Fault.empty()) {
      Out.Note = "the module " + R.Fault;
    } else if (!R.Found) {
      Out.Note = "the controller service protocol is not installed";
    } else {
      Out.Status = R.Status;
    }
    break;
  }
  }
}

} // namespace

// kRamEnd is exclusive, so the difference is the size.
std::vector<RamRange> MachineRam() { return {{PhysicalMemory::kRamBase, PhysicalMemory::kRamEnd - PhysicalMemory::kRamBase}}; }

uint64_t RegisterWindowSize() { return RegisterWindow::kSize; }

PlatformSetup MachineDefaults() {
  PlatformConfig C;
  PlatformSetup P;
  P.Cpus = uint32_t(C.NumberOfCpus);
  for (const EFI_SMRAM_DESCRIPTOR &D : C.Smram) {
    P.Smram.push_back(SmramRange{D.PhysicalStart, D.CpuStart, D.PhysicalSize, D.RegionState});
  }
  if (C.CpuHobMemorySpace.has_value()) {
    P.CpuHob = CpuHobSetup{*C.CpuHobMemorySpace, C.CpuHobIoSpace};
  }
  P.Cpuid.MaxExtendedLeaf = C.Cpuid.Get(0x80000000).Eax;
  P.Cpuid.PhysicalAddressBits = uint8_t(C.Cpuid.Get(0x80000008).Eax & 0xFF);
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : C.Gcd) {
    P.Gcd.push_back(GcdEntry{D.BaseAddress, D.Length, uint32_t(D.GcdMemoryType), D.Capabilities, D.Attributes});
  }
  P.FifoSelector = C.Board.FifoSelector;
  for (size_t I = 0; I < 2; ++I) {
    const UartConfig &U = C.Board.Uarts[I];
    P.Uarts[I].State = U.Presence == UartPresence::Present ? UartState::Present : U.Presence == UartPresence::Absent ? UartState::Absent : UartState::Stuck;
    P.Uarts[I].HasFifo = U.HasFifo;
    P.Uarts[I].Lcr = U.InitialLcr;
    P.Uarts[I].Divisor = U.InitialDivisor;
    P.Uarts[I].FifoEnabled = U.FifoEnabled;
    P.Uarts[I].FifoUsable = U.FifoUsable;
    P.Uarts[I].AbsentReads = U.AbsentReads;
  }
  P.DecodePair = C.Board.DecodePair;
  P.SuperIo.Ldn3Base = C.Board.SuperIoIoBase[3];
  P.SuperIo.Ldn2Base = C.Board.SuperIoIoBase[2];
  P.SuperIo.Present = C.Board.SuperIoPresent;
  P.SuperIo.Ldn3Activate = C.Board.SuperIoActivate[3];
  P.SuperIo.Ldn2Activate = C.Board.SuperIoActivate[2];
  P.Window.Present = C.Board.WindowFunctionPresent;
  P.Window.Base = C.Board.WindowBaseRegister;
  P.Window.RangeMirror = C.Board.RangeMirror;
  P.Window.EnableMirror = C.Board.EnableMirror;
  P.Protocols.SmmBase2 = C.Protocols.SmmBase2;
  P.Protocols.SmmAccess2 = C.Protocols.SmmAccess2;
  P.Protocols.SwDispatch2 = C.Protocols.SwDispatch2;
  P.Protocols.SmmCpu = C.Protocols.SmmCpu;
  P.Protocols.PointerChecker = C.Protocols.PointerChecker;
  P.Protocols.Operation.Present = C.Protocols.Operation;
  P.Protocols.Operation.Returns = C.Protocols.OperationStatus;
  P.Protocols.Variable.Present = C.Protocols.SmmVariable;
  return P;
}

bool CheckScenario(const Scenario &S, std::string &Error) {
  PlatformConfig Config;
  Refusal Why;
  if (!ToConfig(S.Platform, Config, Why) || !CheckAddresses(S, Why)) {
    Error = "at " + Why.Pointer + ": " + Why.Message;
    return false;
  }
  return true;
}

bool RunScenario(const Scenario &S, const RunOptions &Options, RunResult &Result, std::string &Error) {
  PlatformConfig Config;
  Refusal Why;
  if (!ToConfig(S.Platform, Config, Why) || !CheckAddresses(S, Why)) {
    Error = "at " + Why.Pointer + ": " + Why.Message;
    return false;
  }

  Result = RunResult();
  Result.Name = S.Name;
  Result.Source = S.Source;
  Result.Description = S.Description;
  Result.MessageLevel = MessageLevelOf(Config);
  Result.Baud = Board::BaudForCell(Config.Board.CmosCells[Board::kBaudCell]);
  Result.TraceOn = Options.Trace;

  std::unique_ptr<Machine> M;
  try {
    M = std::make_unique<Machine>(Config);
  } catch (const std::exception &E) {
    Error = std::string("the emulated machine cannot be built: ") + E.what();
    return false;
  }
  M->Trace().Enable(Options.Trace);

  try {
    for (size_t I = 0; I < S.Events.size(); ++I) {
      const Event &E = S.Events[I];
      EventResult Out;
      Out.Index = I + 1;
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
      Out.TraceFirst = M->Trace().Records().size();
      const uint64_t AccessesBefore = M->Trace().Count();
      ConsoleMark Before = MarkConsole(*M);
      size_t Breakpoints = M->Breakpoints().size();

      PlayEvent(*M, E, Out);

      Out.TraceEnd = M->Trace().Records().size();
      if (Options.Trace) {
        Out.TraceDropped = (M->Trace().Count() - AccessesBefore) - (Out.TraceEnd - Out.TraceFirst);
      }
      // Lines as the first UART showed them, or the second when the first
      // showed nothing at all.
      unsigned Console = M->Devices().Uart(0).Text().empty() ? 1 : 0;
      Out.Console = ConsoleSince(*M, Console, Before.Bytes[Console]);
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
        for (size_t B = Breakpoints; B < M->Breakpoints().size(); ++B) {
          Out.Assertions.push_back("breakpoint at module offset " + Hex(M->Breakpoints()[B].ModuleOffset));
        }
      }
      Result.Events.push_back(std::move(Out));
    }
  } catch (const std::exception &E) {
    Error = std::string("the emulated machine failed: ") + E.what();
    return false;
  }
  Observe(*M, Config, Result);
  return true;
}

} // namespace emu::tool
