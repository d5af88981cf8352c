#include "BufferCheckTrial.h"

#include "Core/Guids.h"
#include "Findings/Judge.h"
#include "Player/Runner.h"
#include "Machine/Machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

namespace emu::agreement {
namespace {

// Little-endian values from the input; zeros once it runs out.
class ByteReader {
public:
  ByteReader(const uint8_t *Data, size_t Size) : mData(Data), mSize(Size) {}

  // Bytes must not exceed 8, or the shift would pass the width of V. With only 34 12 left, Take(8)
  // gives 0x1234 and empties the reader. An empty reader yields zeros, so OneIn is then true
  // whatever N is, and short inputs still decode to a full trial.
  uint64_t Take(size_t Bytes) {
    uint64_t V = 0;
    for (size_t I = 0; I < Bytes; ++I) {
      V |= uint64_t(I < mSize ? mData[I] : 0) << (8 * I);
    }
    size_t Used = Bytes < mSize ? Bytes : mSize;
    mData += Used;
    mSize -= Used;
    return V;
  }
  uint8_t Byte() { return uint8_t(Take(1)); }
  // One time in N.
  bool OneIn(unsigned N) { return Byte() % N == 0; }

private:
  const uint8_t *mData;
  size_t mSize;
};

// How the SMRAM map is lost at load, and how many SMM pool allocations the
// start-up then makes: the pool library's copy of the map, then the
// validation library's.
struct SmramLoss {
  const char *What;
  void (*Apply)(PlatformConfig &);
  // RunTrial compares this with the module's count exactly, and later planned failures are
  // numbered from it. An allocation that fails counts as well.
  uint32_t LoadAllocations;
};

// The last number in a fault is the call it falls on. The pool library asks first, so its calls
// must succeed: it makes GetCapabilities calls 1 and 2 and allocation 1, which leaves calls 3 and
// 4 and allocation 2 to the validation library.
const SmramLoss kSmramLosses[] = {
    {"no access protocol", [](PlatformConfig &C) { C.Protocols.SmmAccess2 = false; }, 0},
    {"LocateProtocol fails", [](PlatformConfig &C) { C.Faults.FailFor("gBS->LocateProtocol", guids::kSmmAccess2, EFI_NOT_FOUND, 2); }, 1},
    {"the size query fails", [](PlatformConfig &C) { C.Faults.Fail("SmmAccess2->GetCapabilities", EFI_DEVICE_ERROR, 3); }, 1},
    {"the map query fails", [](PlatformConfig &C) { C.Faults.Fail("SmmAccess2->GetCapabilities", EFI_DEVICE_ERROR, 4); }, 2},
    {"the allocation fails", [](PlatformConfig &C) { C.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 2); }, 2},
    {"the allocation answers NULL", [](PlatformConfig &C) { C.Faults.ReturnNull("gSmst->SmmAllocatePool", 2); }, 2},
};


// Mostly small, boundary or power-of-two values, sometimes anything.
uint64_t Address(ByteReader &In) {
  // Kind and Raw are read before the choice, so an address takes nine input bytes whichever form
  // it gets.
  const uint8_t Kind = In.Byte();
  const uint64_t Raw = In.Take(8);
  switch (Kind % 6) {
  case 0: return Raw;
  case 1: return Raw & 0xFFFF;
  case 2: return ~uint64_t(0) - (Raw & 0xFFFF);
  // The low six bits of Raw choose the power and its second byte is a signed offset. Raw = 0xFF0C
  // gives 2^12 - 1 = 0xFFF.
  case 3: return (uint64_t(1) << (Raw % 64)) + uint64_t(int8_t(Raw >> 8));
  case 4: return (Raw & 0xFFFFF) << 12;           // page-aligned, below 4 GiB
  default: return 0x2F000000 + (Raw & 0x1FFFFFF); // where the default map keeps untested RAM
  }
}

uint8_t AddressBits(ByteReader &In) {
  const uint8_t B = In.Byte();
  // A quarter of the widths are a raw byte, 0 and 255 included; the rest lie between 31 and 53. B
  // = 25 gives 30 + 1 = 31.
  return B % 4 == 0 ? In.Byte() : uint8_t(30 + B % 24);
}

EFI_MEMORY_DESCRIPTOR TableEntry(ByteReader &In) {
  EFI_MEMORY_DESCRIPTOR E{};
  const uint8_t T = In.Byte();
  // Two in three entries are runtime services code or data; the others take a type from 0 to 15.
  E.Type = T % 3 == 0 ? uint32_t(T % 16) : uint32_t(EfiRuntimeServicesCode + T % 2);
  E.PhysicalStart = Address(In);
  const uint8_t P = In.Byte();
  // Usually 1 to 63 pages. The Address form can give counts whose byte size no longer fits in 64
  // bits.
  E.NumberOfPages = P % 4 == 0 ? Address(In) : uint64_t(P % 64);
  const uint8_t A = In.Byte();
  // The flags come from independent tests of one byte: A = 0xC1 gives RO, RUNTIME and XP. One
  // value in seven also mixes in eight bytes of arbitrary attribute bits.
  E.Attribute = (A % 3 != 0 ? EFI_MEMORY_RO : 0) | (A & 0x80 ? EFI_MEMORY_RUNTIME : 0) | (A & 0x40 ? EFI_MEMORY_XP : 0) |
                (A % 7 == 0 ? In.Take(8) : 0);
  E.VirtualStart = In.OneIn(8) ? In.Take(8) : 0;
  return E;
}

// Start and size of every region the platform describes, whatever the
// check makes of it.
std::vector<std::pair<uint64_t, uint64_t>> RegionsOf(const PlatformConfig &P) {
  std::vector<std::pair<uint64_t, uint64_t>> Regions;
  for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
    Regions.emplace_back(D.CpuStart, D.PhysicalSize);
  }
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : P.Gcd) {
    Regions.emplace_back(D.BaseAddress, D.Length);
  }
  if (P.MemoryAttributesTable) {
    for (const EFI_MEMORY_DESCRIPTOR &E : P.MemoryAttributesTable->Entries) {
      // The shift drops high bits, so 2^52 pages become size 0. These pairs only steer where
      // buffers are placed, so a wrapped size is acceptable here.
      Regions.emplace_back(E.PhysicalStart, E.NumberOfPages << 12);
    }
  }
  return Regions;
}

uint32_t Stride(ByteReader &In) {
  static const uint32_t kStrides[] = {40, 48, 48, 56, 41, 39, 24, 0};
  const uint8_t B = In.Byte();
  // A descriptor is 40 bytes, so the table holds exact, larger, unaligned, too short and zero
  // strides. B = 17 takes the other branch and gives 40 + 17 = 57.
  return B % 9 == 8 ? 40 + B % 64 : kStrides[B % 9];
}

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(V));
  return Text;
}

} // namespace

Trial DecodeTrial(const uint8_t *Data, size_t Size) {
  ByteReader In(Data, Size);
  Trial T;
  PlatformConfig &P = T.Platform;
  // Refusals print at DEBUG_ERROR, and only they are compared.
  P.Board.CmosCells[0x7A] = 0x00;
  P.Board.CmosCells[0x7B] = 0x00;
  P.Board.CmosCells[0x7C] = 0x00;
  P.Board.CmosCells[0x7D] = 0x80;
  // One console is enough to read the lines from, and costs half the time.
  P.Board.Uarts[1].Presence = UartPresence::Absent;

  if (In.OneIn(4)) {
    P.CpuHobMemorySpace.reset();
  } else {
    P.CpuHobMemorySpace = AddressBits(In);
  }
  static const uint32_t kHighestLeaf[] = {0x80000008, 0x80000007, 0x80000021, 0x00000010};
  const uint8_t Leaf = In.Byte();
  P.Cpuid.SetHighestExtendedLeaf(Leaf % 5 == 4 ? uint32_t(In.Take(4)) : kHighestLeaf[Leaf % 5]);
  // The low byte of EAX in this leaf is the physical address width; the 24 bits above it are
  // filled from the input, so that only a masked read gives the width.
  P.Cpuid.Set(0x80000008, CpuidAnswer{uint32_t(In.Take(3) << 8) | AddressBits(In), 0, 0, 0});

  const uint8_t SmramCount = In.Byte() % 8;
  P.Smram.clear();
  // A count of 0 leaves the map empty; the others give one to four regions, for example 4 gives 1
  // and 7 gives 4.
  for (uint8_t I = 0; I < (SmramCount == 0 ? 0 : 1 + SmramCount % 4); ++I) {
    EFI_SMRAM_DESCRIPTOR D{};
    D.CpuStart = Address(In);
    // One time in four the two starts may differ, which shows which of them a rule is based on.
    D.PhysicalStart = In.OneIn(4) ? Address(In) : D.CpuStart;
    D.PhysicalSize = Address(In);
    // A shift of at most 56 keeps the whole byte inside the 64-bit state.
    D.RegionState = In.Take(1) << (In.Byte() % 57);
    P.Smram.push_back(D);
  }
  if (P.Smram.empty()) {
    // The pool library asks for no copy of an empty map.
    T.LoadAllocations = 1;
  } else if (In.OneIn(10)) {
    // Losses are drawn for a non-empty map only: the call numbers in kSmramLosses count the pool
    // library's own copy, which an empty map does not cause.
    const SmramLoss &Loss = kSmramLosses[In.Byte() % std::size(kSmramLosses)];
    Loss.Apply(P);
    T.LoadAllocations = Loss.LoadAllocations;
    T.Delivered.SmramMap = false;
    T.SmramLoss = Loss.What;
  }

  P.Gcd.clear();
  for (uint8_t I = In.Byte() % 7; I > 0; --I) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
    const uint8_t Type = In.Byte();
    D.GcdMemoryType = Type % 4 == 0 ? EFI_GCD_MEMORY_TYPE(Type % 8) : EfiGcdMemoryTypeReserved;
    const uint8_t State = In.Byte();
    // Present, initialized and tested vary separately. State = 0x43 gives present and initialized
    // but not tested, with the UC and WB capabilities.
    D.Capabilities = (State & 1 ? EFI_MEMORY_PRESENT : 0) | (State & 2 ? EFI_MEMORY_INITIALIZED : 0) |
                     (State % 5 == 0 ? EFI_MEMORY_TESTED : 0) | (State & 0x40 ? EFI_MEMORY_UC | EFI_MEMORY_WB : 0) |
                     (State >= 0xF0 ? In.Take(8) : 0);
    D.BaseAddress = Address(In);
    D.Length = Address(In);
    P.Gcd.push_back(D);
  }

  const uint8_t TableKind = In.Byte() % 4;
  if (TableKind != 0) {
    MemoryAttributesTableConfig Table;
    Table.DescriptorSize = Stride(In);
    Table.Fill = In.Byte();
    for (uint8_t I = In.Byte() % 6; I > 0; --I) {
      Table.Entries.push_back(TableEntry(In));
    }
    if (TableKind == 3) {
      // The same entries as bytes, with a header count of its own and
      // sometimes cut short: what is past the bytes reads zero.
      const uint32_t Count = In.OneIn(2) ? uint32_t(Table.Entries.size()) : uint32_t(In.Byte() % 8);
      const size_t Stride = Table.DescriptorSize;
      // The header takes 16 bytes, so three entries with a stride of 48 need 160. Bytes that no
      // descriptor covers keep the Fill value.
      std::vector<uint8_t> Raw(16 + Table.Entries.size() * Stride, Table.Fill);
      const EFI_MEMORY_ATTRIBUTES_TABLE Header{Table.Version, Count, Table.DescriptorSize, 0};
      std::memcpy(Raw.data(), &Header, sizeof Header);
      for (size_t I = 0; I < Table.Entries.size(); ++I) {
        // The copy stops at the stride, so a short stride neither overwrites the next slot nor
        // runs past the end of Raw.
        std::memcpy(Raw.data() + 16 + I * Stride, &Table.Entries[I], std::min<size_t>(Stride, sizeof(EFI_MEMORY_DESCRIPTOR)));
      }
      if (In.OneIn(3)) {
        Raw.resize(In.Byte() % (Raw.size() + 1));
      }
      // Entries stays filled beside Raw, so RegionsOf can still place buffers around these
      // regions.
      Table.Raw = std::move(Raw);
    }
    P.MemoryAttributesTable = std::move(Table);
  }

  if (In.OneIn(10)) {
    P.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmEndOfDxe, EFI_OUT_OF_RESOURCES);
    T.Delivered.EndOfDxeRegistered = false;
  }
  if (In.OneIn(10)) {
    P.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmReadyToLock, EFI_OUT_OF_RESOURCES);
    T.Delivered.ReadyToLockRegistered = false;
  }

  // Events; each End-of-DXE that reaches the module makes its calls in
  // order, and a failure is planned for the call it falls on.
  const bool Snapshot = AsksForSnapshot(P);
  const bool TableCopy = AsksForTableCopy(P);
  uint32_t MapCalls = 0;
  // MapCalls and Allocations run on across events, because faults are numbered over the whole life
  // of the machine. With 2 allocations at load, a first End-of-DXE that makes both copies uses
  // numbers 3 and 4, and the next one 5 and 6.
  uint32_t Allocations = T.LoadAllocations;
  auto FailAllocation = [&P](uint32_t Call, bool Null) {
    if (Null) {
      P.Faults.ReturnNull("gSmst->SmmAllocatePool", Call);
    } else {
      P.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, Call);
    }
  };
  for (uint8_t I = In.Byte() % 5; I > 0; --I) {
    const uint8_t B = In.Byte();
    if (B % 2 == 1) {
      T.Delivered.Events.push_back(PlatformEvent{PlatformEvent::ReadyToLock});
      T.AllocationsAfter.push_back(Allocations);
      continue;
    }
    PlatformEvent E{PlatformEvent::EndOfDxe};
    // Separate bits of B decide each outcome: bits 1 to 3 all zero fail the map, bits 4 and 5 both
    // zero fail the snapshot. B = 0x02 therefore gets the map but loses the snapshot.
    E.GcdMap = (B >> 1) % 8 != 0;
    E.SnapshotAllocation = (B >> 4) % 4 != 0;
    E.TableCopy = In.Byte() % 5 != 0;
    const bool Null = (B & 0x80) != 0;
    if (T.Delivered.EndOfDxeRegistered) {
      ++MapCalls;
      // Without the map no snapshot is allocated, so neither a count nor a failure is entered for
      // it; a failure planned there would hit a later call or stay unfired. The table copy is
      // counted either way.
      if (!E.GcdMap) {
        P.Faults.Fail("gDS->GetMemorySpaceMap", EFI_DEVICE_ERROR, MapCalls);
      } else if (Snapshot) {
        ++Allocations;
        if (!E.SnapshotAllocation) {
          FailAllocation(Allocations, Null);
        }
      }
      if (TableCopy) {
        ++Allocations;
        if (!E.TableCopy) {
          // Null is inverted so that an event losing both allocations meets both kinds of failure,
          // an error status and a NULL answer.
          FailAllocation(Allocations, !Null);
        }
      }
    }
    T.Delivered.Events.push_back(E);
    T.AllocationsAfter.push_back(Allocations);
  }

  // Buffers anywhere, or just around an edge of one of the platform's regions.
  const std::vector<std::pair<uint64_t, uint64_t>> Regions = RegionsOf(P);
  for (uint8_t I = 1 + In.Byte() % 8; I > 0; --I) {
    const uint8_t Near = In.Byte();
    uint64_t Buffer = Address(In);
    if (Near % 2 == 0 && !Regions.empty()) {
      const auto &[Start, Length] = Regions[(Near >> 1) % Regions.size()];
      // The remainder keeps the sign, so the offset is -3 to 3: a byte of 0xFF puts the buffer one
      // byte before the edge.
      Buffer = (Near & 0x40 ? Start + Length : Start) + uint64_t(int8_t(In.Byte()) % 4);
    }
    const uint8_t L = In.Byte();
    // The last form makes the buffer end at a power of two: L = 83 selects 2^34, so a buffer at
    // 0x3FFFFFFF0 gets length 0x10. If Buffer is already above that power, the length wraps to a
    // huge value.
    const uint64_t Length = L % 4 == 0 ? Address(In) : L % 4 == 1 ? uint64_t(L % 64) : L % 4 == 2 ? 36 : (uint64_t(1) << (L % 49)) - Buffer;
    T.Buffers.emplace_back(Buffer, Length);
  }
  return T;
}

std::vector<std::pair<uint64_t, uint64_t>> EdgeBuffers(const PlatformConfig &P) {
  const std::vector<std::pair<uint64_t, uint64_t>> Regions = RegionsOf(P);
  const uint64_t Max = AddressLimitFor(P);
  std::vector<uint64_t> Edges = {0, Max, Max + 1};
  for (const auto &[Start, Size] : Regions) {
    Edges.push_back(Start);
    Edges.push_back(Start + Size);
  }
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (uint64_t Edge : Edges) {
    // Sums wrap on purpose of the unsigned type: around edge 0, a Delta of -2 lands at the top of
    // the address space.
    for (int64_t Delta = -2; Delta <= 2; ++Delta) {
      for (uint64_t Length : {0, 1, 2}) {
        Out.emplace_back(Edge + uint64_t(Delta), Length);
      }
    }
  }
  for (const auto &[Start, Size] : Regions) {
    for (int64_t Delta = -1; Delta <= 1; ++Delta) {
      for (int64_t More = -1; More <= 1; ++More) {
        // Delta moves the start and More the end, independently, since Delta is taken out of the
        // length again. For 0x1000 + 0x100, Delta -1 and More 1 give 0xFFF + 0x102, which ends at
        // 0x1101.
        Out.emplace_back(Start + uint64_t(Delta), Size + uint64_t(More - Delta));
      }
    }
  }
  return Out;
}

namespace {

std::unique_ptr<Machine> &SharedMachine() {
  static std::unique_ptr<Machine> M;
  return M;
}

} // namespace

std::string RunTrial(const Trial &T, const std::vector<std::pair<uint64_t, uint64_t>> &Last) {
  Machine M(T.Platform);
  return RunTrialOn(M, T, Last);
}

std::string RunTrialOnSharedMachine(const Trial &T, const std::vector<std::pair<uint64_t, uint64_t>> &Last) {
  std::unique_ptr<Machine> &M = SharedMachine();
  if (!M) {
    M = std::make_unique<Machine>(T.Platform);
  } else {
    M->Reset(T.Platform);
  }
  return RunTrialOn(*M, T, Last);
}

void ReleaseSharedTrialMachine() { SharedMachine().reset(); }

std::string RunTrialOn(Machine &M, const Trial &T, const std::vector<std::pair<uint64_t, uint64_t>> &Last) {
  // Each port access a character time long: the console's waits for the
  // transmitter end after a poll or two instead of hundreds, and what the
  // module prints is the same.
  M.Bus().SetAccessCostNs(100000);
  // The load and the events are played and judged as `run` does.
  tool::Scenario Played;
  Played.Platform = T.Platform;
  tool::RunResult History;
  auto Play = [&](tool::EventKind Kind) -> std::optional<EFI_STATUS> {
    tool::Event E;
    E.Kind = Kind;
    Played.Events.push_back(E);
    History.Events.push_back(tool::PlayOne(M, E, Played.Events.size() - 1, tool::RunOptions()));
    return History.Events.back().Status;
  };
  auto Judged = [&](const std::string &Where) {
    std::string Lines;
    for (const tool::Finding &F : tool::JudgeEvent(Played, History, History.Events.size() - 1)) {
      Lines += "\n  " + tool::FindingLine(F);
    }
    return Lines.empty() ? Lines : Where + ": the judge found:" + Lines;
  };
  if (std::optional<EFI_STATUS> Status = Play(tool::EventKind::Load); Status != EFI_SUCCESS) {
    return "the load returned " + (Status ? Hex(*Status) : std::string("nothing")) + " " + M.ModuleFault().value_or("");
  }
  if (std::string Found = Judged("the load"); !Found.empty()) {
    return Found;
  }
  if (size_t Allocations = M.Services().CallsOf("gSmst->SmmAllocatePool").size(); Allocations != T.LoadAllocations) {
    return "the trial expected " + std::to_string(T.LoadAllocations) + " allocations at load, the module made " +
           std::to_string(Allocations);
  }
  auto *Check = M.Symbol<BOOLEAN EFIAPI(EFI_PHYSICAL_ADDRESS, UINT64)>("SmmIsBufferOutsideSmmValid");
  Uart16550 &Console = M.Devices().Uart(0);
  PlatformDelivery SoFar = T.Delivered;
  SoFar.Events.clear();
  for (size_t Stage = 0; Stage <= T.Delivered.Events.size(); ++Stage) {
    std::string Where = "after load";
    if (Stage > 0) {
      const PlatformEvent &E = T.Delivered.Events[Stage - 1];
      SoFar.Events.push_back(E);
      Where = "after event " + std::to_string(Stage) + (E.What == PlatformEvent::EndOfDxe ? " (End-of-DXE)" : " (ready-to-lock)");
      if (Play(E.What == PlatformEvent::EndOfDxe ? tool::EventKind::EndOfDxe : tool::EventKind::ReadyToLock) != EFI_SUCCESS) {
        return Where + ": the event failed " + M.ModuleFault().value_or("");
      }
      if (std::string Found = Judged(Where); !Found.empty()) {
        return Found;
      }
    }
    const BufferRuleInput Rules = RulesFor(T.Platform, SoFar);
    std::vector<std::pair<uint64_t, uint64_t>> Buffers = T.Buffers;
    if (Stage == T.Delivered.Events.size()) {
      Buffers.insert(Buffers.end(), Last.begin(), Last.end());
    }
    for (const auto &[Buffer, Length] : Buffers) {
      size_t Mark = Console.Transcript().size();
      BOOLEAN Accepted = FALSE;
      if (!M.Call([&, B = Buffer, L = Length] { Accepted = Check(B, L); })) {
        return Where + ": the check of " + Hex(Buffer) + " + " + Hex(Length) + " faulted: " + M.ModuleFault().value_or("");
      }
      std::string Line;
      const std::vector<UartByte> &Bytes = Console.Transcript();
      for (size_t I = Mark; I < Bytes.size(); ++I) {
        Line.push_back(char(Bytes[I].Value));
      }
      const BufferRuling Ruling = RuleOnBuffer(Rules, Buffer, Length);
      if ((Accepted != FALSE) != (Ruling.Verdict == BufferVerdict::Accepted) || Line != Ruling.Line) {
        return Where + ", buffer " + Hex(Buffer) + " length " + Hex(Length) + ":\n  module " + (Accepted ? "accepts" : "refuses") +
               ", printing \"" + Line + "\"\n  model  " + BufferVerdictName(Ruling.Verdict) + ", printing \"" + Ruling.Line + "\"";
      }
    }
  }
  // A planned failure that never came means the trial is not the one described.
  for (const FaultRule &Rule : M.Services().Unfired()) {
    return "a planned failure never came: " + FaultRuleText(Rule);
  }
  return "";
}

} // namespace emu::agreement
