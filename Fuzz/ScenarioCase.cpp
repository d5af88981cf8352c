#include "ScenarioCase.h"

#include "Core/MemoryLayout.h"
#include "Devices/RegisterWindow.h"
#include "Player/Runner.h"

#include <algorithm>
#include <cstring>

namespace emu::fuzz {

using tool::BlockSetup;
using tool::Event;
using tool::EventKind;
using tool::Scenario;

namespace {

constexpr uint32_t kMaxCpus = uint32_t(layout::kMaxCpus);
constexpr size_t kMaxRanges = 256;
constexpr size_t kMaxRaw = 4096;
constexpr uint8_t kDefaultExecutingCpu = 0xFF;
constexpr size_t kSmramBytes = 32;
constexpr size_t kGcdBytes = 33;
constexpr size_t kMatEntryBytes = 36;

// A record's payload; fields past its end read 0.
class Reader {
public:
  Reader(const uint8_t *Data, size_t Size) : mData(Data), mSize(Size) {}
  uint64_t Le(size_t Bytes) {
    uint64_t Value = 0;
    for (size_t I = 0; I < Bytes; ++I, ++mAt) {
      if (mAt < mSize) {
        Value |= uint64_t(mData[mAt]) << (8 * I);
      }
    }
    return Value;
  }
  uint8_t U8() { return uint8_t(Le(1)); }
  size_t Left() const { return mAt < mSize ? mSize - mAt : 0; }
  const uint8_t *Here() const { return mData + std::min(mAt, mSize); }

private:
  const uint8_t *mData;
  size_t mSize;
  size_t mAt = 0;
};

class Writer {
public:
  void Le(uint64_t Value, size_t Bytes) {
    for (size_t I = 0; I < Bytes; ++I) {
      mOut.push_back(uint8_t(Value >> (8 * I)));
    }
  }
  void Raw(const std::vector<uint8_t> &Bytes) { mOut.insert(mOut.end(), Bytes.begin(), Bytes.end()); }
  std::vector<uint8_t> &Bytes() { return mOut; }

private:
  std::vector<uint8_t> mOut;
};

void Record(std::vector<uint8_t> &Out, ScenarioTag Tag, const std::vector<uint8_t> &Payload) {
  Out.push_back(uint8_t(Tag));
  Out.push_back(uint8_t(Payload.size()));
  Out.push_back(uint8_t(Payload.size() >> 8));
  Out.insert(Out.end(), Payload.begin(), Payload.end());
}

std::vector<std::string> Split(const std::string &List) {
  std::vector<std::string> Parts;
  size_t From = 0;
  while (From <= List.size()) {
    size_t Comma = List.find(", ", From);
    Parts.push_back(List.substr(From, Comma == std::string::npos ? std::string::npos : Comma - From));
    if (Comma == std::string::npos) {
      break;
    }
    From = Comma + 2;
  }
  return Parts;
}

const std::vector<std::string> &ProtocolNames() {
  static const std::vector<std::string> Names = Split(KnownGuidList());
  return Names;
}

// The parser's check: a chipset decodes an address as memory or as its
// register window, never both.
bool WindowOverMemory(const PlatformConfig &P) {
  if (!P.Board.WindowFunctionPresent) {
    return false;
  }
  const uint64_t Low = P.Board.WindowBaseRegister & 0xFFFFFF00u;
  const uint64_t High = Low + RegisterWindow::kSize;
  auto Over = [&](uint64_t From, uint64_t To) { return Low != 0 && Low < To && From < High; };
  if (Over(layout::kRamBase, layout::kRamEnd) || Over(layout::kSmramBase, layout::kSmramEnd)) {
    return true;
  }
  for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
    if (Over(D.CpuStart, D.CpuStart + D.PhysicalSize)) {
      return true;
    }
  }
  return false;
}

void DecodePlatformRecord(ScenarioTag Tag, Reader R, PlatformConfig &P) {
  switch (Tag) {
  case ScenarioTag::Smram:
    P.Smram.clear();
    while (R.Left() >= kSmramBytes && P.Smram.size() < kMaxRanges) {
      EFI_SMRAM_DESCRIPTOR D{};
      D.CpuStart = R.Le(8);
      D.PhysicalStart = R.Le(8);
      D.PhysicalSize = R.Le(8);
      D.RegionState = R.Le(8);
      P.Smram.push_back(D);
    }
    break;
  case ScenarioTag::CpuHob:
    P.CpuHobMemorySpace = R.U8();
    P.CpuHobIoSpace = R.U8();
    break;
  case ScenarioTag::Cpuid:
    P.Cpuid.SetHighestExtendedLeaf(uint32_t(R.Le(4)));
    P.Cpuid.SetPhysicalAddressBits(R.U8());
    break;
  case ScenarioTag::Gcd:
    P.Gcd.clear();
    while (R.Left() >= kGcdBytes && P.Gcd.size() < kMaxRanges) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
      D.BaseAddress = R.Le(8);
      D.Length = R.Le(8);
      D.GcdMemoryType = EFI_GCD_MEMORY_TYPE(R.U8());
      D.Capabilities = R.Le(8);
      D.Attributes = R.Le(8);
      P.Gcd.push_back(D);
    }
    break;
  case ScenarioTag::Mat: {
    MemoryAttributesTableConfig T;
    T.Version = uint32_t(R.Le(4));
    T.DescriptorSize = std::clamp<uint32_t>(uint32_t(R.Le(2)), sizeof(EFI_MEMORY_DESCRIPTOR), 4096);
    T.Flags = uint32_t(R.Le(4));
    while (R.Left() >= kMatEntryBytes && T.Entries.size() < kMaxRanges) {
      EFI_MEMORY_DESCRIPTOR D{};
      D.Type = uint32_t(R.Le(4));
      D.PhysicalStart = R.Le(8);
      D.VirtualStart = R.Le(8);
      D.NumberOfPages = R.Le(8);
      D.Attribute = R.Le(8);
      T.Entries.push_back(D);
    }
    P.MemoryAttributesTable = T;
    break;
  }
  case ScenarioTag::MatRaw: {
    MemoryAttributesTableConfig T;
    // A scenario's raw table holds a byte at least.
    T.Raw = std::vector<uint8_t>(R.Here(), R.Here() + std::min(R.Left(), kMaxRaw));
    if (T.Raw->empty()) {
      T.Raw->push_back(0);
    }
    P.MemoryAttributesTable = T;
    break;
  }
  case ScenarioTag::Cmos:
    while (R.Left() >= 2) {
      uint8_t Index = R.U8() & 0x7F;
      P.Board.CmosCells[Index] = R.U8();
    }
    break;
  case ScenarioTag::Uart: {
    UartConfig &U = P.Board.Uarts[R.U8() & 1];
    U.Presence = UartPresence(R.U8() % 3);
    uint8_t Flags = R.U8();
    U.HasFifo = (Flags & 1) != 0;
    U.FifoEnabled = (Flags & 2) != 0;
    U.FifoUsable = (Flags & 4) != 0;
    U.InitialLcr = R.U8();
    U.InitialDivisor = uint16_t(R.Le(2));
    U.AbsentReads = R.U8();
    break;
  }
  case ScenarioTag::SuperIo:
    P.Board.SuperIoActivate[3] = R.U8();
    P.Board.SuperIoActivate[2] = R.U8();
    P.Board.SuperIoIoBase[3] = uint16_t(R.Le(2));
    P.Board.SuperIoIoBase[2] = uint16_t(R.Le(2));
    break;
  case ScenarioTag::Window:
    P.Board.WindowBaseRegister = uint32_t(R.Le(4)) & 0xFFFFFF00u;
    P.Board.RangeMirror = uint32_t(R.Le(4));
    P.Board.EnableMirror = uint32_t(R.Le(4));
    break;
  case ScenarioTag::Decode:
    P.Board.FifoSelector = R.U8();
    P.Board.DecodePair = uint32_t(R.Le(4));
    break;
  case ScenarioTag::Operation: P.Protocols.OperationStatus = R.Le(8); break;
  case ScenarioTag::Fault: {
    if (P.Faults.Rules().size() >= kMaxRanges) {
      break;
    }
    FaultRule Rule;
    Rule.Service = KnownServices()[R.U8() % KnownServices().size()];
    if (uint8_t Protocol = R.U8(); Protocol != 0) {
      Rule.Protocol = GuidByName(ProtocolNames()[(Protocol - 1) % ProtocolNames().size()]);
    }
    Rule.SucceedWithNull = (R.U8() & 1) != 0;
    Rule.Call = uint32_t(R.Le(2));
    Rule.Status = R.Le(8);
    // A scenario's NULL-buffer rule names no status: it answers success.
    if (Rule.SucceedWithNull) {
      Rule.Status = EFI_SUCCESS;
    }
    try {
      P.Faults.Add(Rule);
    } catch (const FaultPlanError &) {
      // A rule that could never fire is refused by every way in; so here.
    }
    break;
  }
  default: break;
  }
}

// Adds the event unless `run` would refuse it.
void DecodeEvent(ScenarioTag Tag, Reader R, const PlatformConfig &P, bool &Loaded, Scenario &S) {
  Event E;
  switch (Tag) {
  case ScenarioTag::Load:
    // No platform dispatches an SMM driver once it has signalled
    // ready-to-lock: a module loaded then is judged on calls it cannot avoid.
    if (Loaded || std::any_of(S.Events.begin(), S.Events.end(), [](const Event &Before) { return Before.Kind == EventKind::ReadyToLock; })) {
      return;
    }
    Loaded = true;
    E.Kind = EventKind::Load;
    break;
  case ScenarioTag::EndOfDxe: E.Kind = EventKind::EndOfDxe; break;
  case ScenarioTag::ReadyToLock: E.Kind = EventKind::ReadyToLock; break;
  case ScenarioTag::Smi: {
    if (!Loaded) {
      return;
    }
    E.Kind = EventKind::Smi;
    E.Value = R.U8();
    E.Cpu = R.U8();
    uint8_t Executing = R.U8();
    uint8_t Block = R.U8();
    E.Rbx = R.Le(8);
    if (E.Cpu >= P.NumberOfCpus || (Executing != kDefaultExecutingCpu && Executing >= P.NumberOfCpus)) {
      return;
    }
    if (Executing != kDefaultExecutingCpu) {
      E.ExecutingCpu = Executing;
    }
    if (Block % 3 != 0) {
      BlockSetup B;
      B.Raw = true;
      B.Address = Block % 3 == 2 ? R.Le(8) : E.Rbx & 0xFFFFFFFFull;
      B.Bytes.assign(R.Here(), R.Here() + std::min(R.Left(), kMaxRaw));
      if (B.Bytes.empty()) {
        B.Bytes.assign(36, 0);
      }
      if (B.Address + B.Bytes.size() < B.Address) {
        return;
      }
      E.Block = std::move(B);
    }
    break;
  }
  case ScenarioTag::Call: {
    if (!Loaded) {
      return;
    }
    E.Kind = EventKind::ServiceCall;
    const bool Given = R.Left() >= 5;
    uint8_t Flags = R.U8();
    E.NullThis = (Flags & 1) != 0;
    E.NullResult = (Flags & 2) != 0;
    int32_t Result = int32_t(uint32_t(R.Le(4)));
    if (Given && !E.NullResult) {
      E.ResultBefore = Result;
    }
    break;
  }
  case ScenarioTag::Check: {
    if (!Loaded) {
      return;
    }
    E.Kind = EventKind::BufferCheck;
    E.Address = R.Le(8);
    E.Length = R.Le(8);
    break;
  }
  default: return;
  }
  E.Pointer = "/events/" + std::to_string(S.Events.size());
  S.Events.push_back(std::move(E));
}

bool IsEventTag(uint8_t Tag) { return Tag >= uint8_t(ScenarioTag::Load) && Tag <= uint8_t(ScenarioTag::Check); }

} // namespace

const char *ScenarioRejectName(ScenarioReject Why) {
  switch (Why) {
  case ScenarioReject::None: return "runs";
  case ScenarioReject::TooShort: return "is shorter than its header";
  case ScenarioReject::WindowOverMemory: return "puts the register window over memory";
  case ScenarioReject::Refused: return "is refused by the machine";
  }
  return "?";
}

ScenarioDecode DecodeScenario(const uint8_t *Data, size_t Size, Scenario &Out) {
  ScenarioDecode Result;
  Out = Scenario();
  Out.Name = "FuzzScenario input";
  Out.Source = "FuzzScenario";
  if (Size < kScenarioHeader) {
    Result.Reject = ScenarioReject::TooShort;
    return Result;
  }
  PlatformConfig &P = Out.Platform;
  if (Data[0] != 0) {
    P.NumberOfCpus = 1 + (Data[0] - 1) % kMaxCpus;
  }
  const uint8_t Missing = Data[1];
  PeerProtocols &Peers = P.Protocols;
  bool PeerProtocols::*const Flags[] = {&PeerProtocols::SmmBase2, &PeerProtocols::SmmAccess2,  &PeerProtocols::SwDispatch2,
                                        &PeerProtocols::SmmCpu,   &PeerProtocols::SmmVariable, &PeerProtocols::PointerChecker,
                                        &PeerProtocols::Operation};
  for (size_t I = 0; I < sizeof Flags / sizeof Flags[0]; ++I) {
    Peers.*Flags[I] = (Missing & (1u << I)) == 0;
  }
  const uint8_t Board = Data[2];
  P.Board.NmiMasked = (Board & 1) != 0;
  P.Board.SuperIoPresent = (Board & 2) == 0;
  P.Board.SuperIoConfigMode = (Board & 4) == 0;
  P.Board.WindowFunctionPresent = (Board & 8) == 0;
  if ((Board & 16) != 0) {
    P.CpuHobMemorySpace.reset();
  }

  // The platform first, whatever order its records come in: an event's
  // processor is checked against the final count.
  struct Span {
    ScenarioTag Tag;
    const uint8_t *Data;
    size_t Size;
  };
  std::vector<Span> Events;
  for (size_t At = kScenarioHeader; At < Size;) {
    const uint8_t Tag = Data[At];
    size_t Length = At + 1 < Size ? Data[At + 1] : 0;
    Length |= At + 2 < Size ? size_t(Data[At + 2]) << 8 : 0;
    const size_t From = std::min(At + 3, Size);
    Length = std::min(Length, Size - From);
    if (IsEventTag(Tag)) {
      if (Events.size() < kMaxScenarioEvents) {
        Events.push_back({ScenarioTag(Tag), Data + From, Length});
      }
    } else {
      DecodePlatformRecord(ScenarioTag(Tag), Reader(Data + From, Length), P);
    }
    At = From + Length;
  }
  bool Loaded = false;
  for (const Span &E : Events) {
    DecodeEvent(E.Tag, Reader(E.Data, E.Size), P, Loaded, Out);
  }
  if (WindowOverMemory(P)) {
    Result.Reject = ScenarioReject::WindowOverMemory;
    return Result;
  }
  if (!tool::CheckScenario(Out, Result.Why)) {
    Result.Reject = ScenarioReject::Refused;
  }
  return Result;
}

std::vector<uint8_t> EncodeScenario(const Scenario &S) {
  const PlatformConfig Default;
  const PlatformConfig &P = S.Platform;
  std::vector<uint8_t> Out(kScenarioHeader, 0);
  Out[0] = P.NumberOfCpus == Default.NumberOfCpus ? 0 : uint8_t(P.NumberOfCpus);
  const bool Present[] = {P.Protocols.SmmBase2,    P.Protocols.SmmAccess2,     P.Protocols.SwDispatch2, P.Protocols.SmmCpu,
                          P.Protocols.SmmVariable, P.Protocols.PointerChecker, P.Protocols.Operation};
  for (size_t I = 0; I < sizeof Present / sizeof Present[0]; ++I) {
    Out[1] |= Present[I] ? 0 : uint8_t(1u << I);
  }
  Out[2] = uint8_t((P.Board.NmiMasked ? 1 : 0) | (P.Board.SuperIoPresent ? 0 : 2) | (P.Board.SuperIoConfigMode ? 0 : 4) |
                   (P.Board.WindowFunctionPresent ? 0 : 8) | (P.CpuHobMemorySpace ? 0 : 16));

  auto SameSmram = [](const EFI_SMRAM_DESCRIPTOR &A, const EFI_SMRAM_DESCRIPTOR &B) {
    return A.CpuStart == B.CpuStart && A.PhysicalStart == B.PhysicalStart && A.PhysicalSize == B.PhysicalSize &&
           A.RegionState == B.RegionState;
  };
  if (!std::equal(P.Smram.begin(), P.Smram.end(), Default.Smram.begin(), Default.Smram.end(), SameSmram)) {
    Writer W;
    for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
      W.Le(D.CpuStart, 8);
      W.Le(D.PhysicalStart, 8);
      W.Le(D.PhysicalSize, 8);
      W.Le(D.RegionState, 8);
    }
    Record(Out, ScenarioTag::Smram, W.Bytes());
  }
  if (P.CpuHobMemorySpace && (*P.CpuHobMemorySpace != *Default.CpuHobMemorySpace || P.CpuHobIoSpace != Default.CpuHobIoSpace)) {
    Record(Out, ScenarioTag::CpuHob, {*P.CpuHobMemorySpace, P.CpuHobIoSpace});
  }
  const uint32_t Highest = P.Cpuid.Get(0x80000000).Eax;
  const uint8_t Bits = uint8_t(P.Cpuid.Get(0x80000008).Eax);
  if (Highest != Default.Cpuid.Get(0x80000000).Eax || Bits != uint8_t(Default.Cpuid.Get(0x80000008).Eax)) {
    Writer W;
    W.Le(Highest, 4);
    W.Le(Bits, 1);
    Record(Out, ScenarioTag::Cpuid, W.Bytes());
  }
  auto SameGcd = [](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &A, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &B) {
    return A.BaseAddress == B.BaseAddress && A.Length == B.Length && A.GcdMemoryType == B.GcdMemoryType &&
           A.Capabilities == B.Capabilities && A.Attributes == B.Attributes;
  };
  if (!std::equal(P.Gcd.begin(), P.Gcd.end(), Default.Gcd.begin(), Default.Gcd.end(), SameGcd)) {
    Writer W;
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : P.Gcd) {
      W.Le(D.BaseAddress, 8);
      W.Le(D.Length, 8);
      W.Le(uint8_t(D.GcdMemoryType), 1);
      W.Le(D.Capabilities, 8);
      W.Le(D.Attributes, 8);
    }
    Record(Out, ScenarioTag::Gcd, W.Bytes());
  }
  if (const auto &T = P.MemoryAttributesTable) {
    Writer W;
    if (T->Raw) {
      W.Raw(*T->Raw);
      Record(Out, ScenarioTag::MatRaw, W.Bytes());
    } else {
      W.Le(T->Version, 4);
      W.Le(T->DescriptorSize, 2);
      W.Le(T->Flags, 4);
      for (const EFI_MEMORY_DESCRIPTOR &D : T->Entries) {
        W.Le(D.Type, 4);
        W.Le(D.PhysicalStart, 8);
        W.Le(D.VirtualStart, 8);
        W.Le(D.NumberOfPages, 8);
        W.Le(D.Attribute, 8);
      }
      Record(Out, ScenarioTag::Mat, W.Bytes());
    }
  }
  {
    Writer W;
    for (size_t I = 0; I < P.Board.CmosCells.size(); ++I) {
      if (P.Board.CmosCells[I] != Default.Board.CmosCells[I]) {
        W.Le(I, 1);
        W.Le(P.Board.CmosCells[I], 1);
      }
    }
    if (!W.Bytes().empty()) {
      Record(Out, ScenarioTag::Cmos, W.Bytes());
    }
  }
  for (uint8_t I = 0; I < 2; ++I) {
    const UartConfig &U = P.Board.Uarts[I];
    const UartConfig &D = Default.Board.Uarts[I];
    if (U.Presence != D.Presence || U.HasFifo != D.HasFifo || U.FifoEnabled != D.FifoEnabled || U.FifoUsable != D.FifoUsable ||
        U.InitialLcr != D.InitialLcr || U.InitialDivisor != D.InitialDivisor || U.AbsentReads != D.AbsentReads) {
      Writer W;
      W.Le(I, 1);
      W.Le(uint8_t(U.Presence), 1);
      W.Le((U.HasFifo ? 1 : 0) | (U.FifoEnabled ? 2 : 0) | (U.FifoUsable ? 4 : 0), 1);
      W.Le(U.InitialLcr, 1);
      W.Le(U.InitialDivisor, 2);
      W.Le(U.AbsentReads, 1);
      Record(Out, ScenarioTag::Uart, W.Bytes());
    }
  }
  const BoardConfig &B = P.Board;
  const BoardConfig &DB = Default.Board;
  if (B.SuperIoActivate[3] != DB.SuperIoActivate[3] || B.SuperIoActivate[2] != DB.SuperIoActivate[2] ||
      B.SuperIoIoBase[3] != DB.SuperIoIoBase[3] || B.SuperIoIoBase[2] != DB.SuperIoIoBase[2]) {
    Writer W;
    W.Le(B.SuperIoActivate[3], 1);
    W.Le(B.SuperIoActivate[2], 1);
    W.Le(B.SuperIoIoBase[3], 2);
    W.Le(B.SuperIoIoBase[2], 2);
    Record(Out, ScenarioTag::SuperIo, W.Bytes());
  }
  if (B.WindowBaseRegister != DB.WindowBaseRegister || B.RangeMirror != DB.RangeMirror || B.EnableMirror != DB.EnableMirror) {
    Writer W;
    W.Le(B.WindowBaseRegister, 4);
    W.Le(B.RangeMirror, 4);
    W.Le(B.EnableMirror, 4);
    Record(Out, ScenarioTag::Window, W.Bytes());
  }
  if (B.FifoSelector != DB.FifoSelector || B.DecodePair != DB.DecodePair) {
    Writer W;
    W.Le(B.FifoSelector, 1);
    W.Le(B.DecodePair, 4);
    Record(Out, ScenarioTag::Decode, W.Bytes());
  }
  if (P.Protocols.OperationStatus != Default.Protocols.OperationStatus) {
    Writer W;
    W.Le(P.Protocols.OperationStatus, 8);
    Record(Out, ScenarioTag::Operation, W.Bytes());
  }
  const std::vector<std::string> &Services = KnownServices();
  for (const FaultRule &Rule : P.Faults.Rules()) {
    Writer W;
    W.Le(size_t(std::find(Services.begin(), Services.end(), Rule.Service) - Services.begin()), 1);
    size_t Protocol = 0;
    if (Rule.Protocol) {
      const std::vector<std::string> &Names = ProtocolNames();
      Protocol = size_t(std::find(Names.begin(), Names.end(), GuidName(*Rule.Protocol)) - Names.begin()) + 1;
    }
    W.Le(Protocol, 1);
    W.Le(Rule.SucceedWithNull ? 1 : 0, 1);
    W.Le(Rule.Call, 2);
    W.Le(Rule.Status, 8);
    Record(Out, ScenarioTag::Fault, W.Bytes());
  }

  for (const Event &E : S.Events) {
    Writer W;
    switch (E.Kind) {
    case EventKind::Load: Record(Out, ScenarioTag::Load, {}); break;
    case EventKind::EndOfDxe: Record(Out, ScenarioTag::EndOfDxe, {}); break;
    case EventKind::ReadyToLock: Record(Out, ScenarioTag::ReadyToLock, {}); break;
    case EventKind::Smi: {
      W.Le(E.Value, 1);
      W.Le(E.Cpu, 1);
      W.Le(E.ExecutingCpu ? *E.ExecutingCpu : kDefaultExecutingCpu, 1);
      const bool AtEbx = E.Block && E.Block->Address == (E.Rbx & 0xFFFFFFFFull);
      W.Le(!E.Block ? 0 : AtEbx ? 1 : 2, 1);
      W.Le(E.Rbx, 8);
      if (E.Block) {
        if (!AtEbx) {
          W.Le(E.Block->Address, 8);
        }
        W.Raw(E.Block->Bytes);
      }
      Record(Out, ScenarioTag::Smi, W.Bytes());
      break;
    }
    case EventKind::ServiceCall:
      W.Le((E.NullThis ? 1 : 0) | (E.NullResult ? 2 : 0), 1);
      W.Le(uint32_t(E.ResultBefore), 4);
      Record(Out, ScenarioTag::Call, W.Bytes());
      break;
    case EventKind::BufferCheck:
      W.Le(E.Address, 8);
      W.Le(E.Length, 8);
      Record(Out, ScenarioTag::Check, W.Bytes());
      break;
    }
  }
  return Out;
}

} // namespace emu::fuzz
