#include "Model/BufferRules.h"

#include "Core/Guids.h"
#include "Core/MemoryLayout.h"

#include <algorithm>
#include <cstring>

namespace emu {
namespace {

using U128 = unsigned __int128;

// The values the rules name, written out here rather than taken from the
// firmware kit's headers, so that a wrong constant there shows as a mismatch.
constexpr uint32_t kGcdReserved = 1;
constexpr uint64_t kPresent = 0x0100000000000000ull;
constexpr uint64_t kInitialized = 0x0200000000000000ull;
constexpr uint64_t kTested = 0x0400000000000000ull;
constexpr uint32_t kRuntimeServicesCode = 5;
constexpr uint32_t kRuntimeServicesData = 6;
constexpr uint64_t kReadOnly = 0x20000;
constexpr uint64_t kPageSize = 4096;
// Header: Version, NumberOfEntries, DescriptorSize, Reserved (UINT32 each).
constexpr size_t kTableHeader = 16;
// Descriptor: Type at 0, PhysicalStart at 8, VirtualStart at 16,
// NumberOfPages at 24, Attribute at 32; the check reads up to byte 40.
constexpr size_t kDescriptorRead = 40;
constexpr uint64_t kTableSlot = layout::kMemoryAttributesTableEnd - layout::kMemoryAttributesTable;

const char *const kPrefix = "SmmIsBufferOutsideSmmValid: ";

// %lx as the firmware prints it: upper-case digits, no leading zeros.
std::string Hex(uint64_t Value) {
  char Digits[17];
  int N = 0;
  do {
    Digits[N++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  std::string Out = "0x";
  while (N > 0) {
    Out += Digits[--N];
  }
  return Out;
}

std::string BufferText(uint64_t Buffer, uint64_t Length) { return "Buffer (" + Hex(Buffer) + ") - Length (" + Hex(Length) + ")"; }

// [Start, Start + Size) and [Buffer, Buffer + Length), both half-open. A
// zero-length buffer still "touches" a region it starts inside, and a
// zero-size region still catches a non-empty buffer that contains its start.
bool Overlaps(uint64_t Buffer, uint64_t Length, const Region &R) {
  U128 RegionEnd = U128(R.Start) + R.Size;
  U128 BufferEnd = U128(Buffer) + Length;
  bool StartsInside = R.Start <= Buffer && U128(Buffer) < RegionEnd;
  bool RegionStartsInside = Buffer <= R.Start && U128(R.Start) < BufferEnd;
  return StartsInside || RegionStartsInside;
}

uint64_t ReadLe(const std::vector<uint8_t> &Bytes, U128 Offset, size_t Width) {
  uint64_t V = 0;
  for (size_t I = 0; I < Width; ++I) {
    U128 At = Offset + I;
    V |= uint64_t(At < Bytes.size() ? Bytes[size_t(At)] : 0) << (8 * I);
  }
  return V;
}

void WriteLe(std::vector<uint8_t> &Bytes, size_t Offset, uint64_t Value, size_t Width, size_t Limit) {
  for (size_t I = 0; I < Width && Offset + I < Limit; ++I) {
    Bytes[Offset + I] = uint8_t(Value >> (8 * I));
  }
}

} // namespace

uint64_t AddressLimitFor(const PlatformConfig &Platform) {
  unsigned Bits = 36;
  if (Platform.CpuHobMemorySpace) {
    Bits = *Platform.CpuHobMemorySpace;
  } else if (Platform.Cpuid.Get(0x80000000).Eax >= 0x80000008u) {
    Bits = Platform.Cpuid.Get(0x80000008).Eax & 0xFF;
  }
  Bits = std::min(Bits, 48u);
  return (uint64_t(1) << Bits) - 1;
}

std::vector<Region> UntestedRegionsOf(const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &Gcd) {
  std::vector<Region> Out;
  for (size_t I = 0; I < Gcd.size(); ++I) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D = Gcd[I];
    const uint64_t State = D.Capabilities & (kPresent | kInitialized | kTested);
    if (uint32_t(D.GcdMemoryType) == kGcdReserved && State == (kPresent | kInitialized)) {
      Out.push_back(Region{D.BaseAddress, D.Length, I});
    }
  }
  return Out;
}

std::vector<uint8_t> AttributesTableBytes(const MemoryAttributesTableConfig &Table) {
  if (Table.Raw) {
    std::vector<uint8_t> Bytes = *Table.Raw;
    Bytes.resize(std::min<uint64_t>(Bytes.size(), kTableSlot));
    return Bytes;
  }
  // Entries DescriptorSize apart, each cut to the stride, the rest of the
  // stride filled; entries that would pass the slot are left out.
  const size_t Stride = Table.DescriptorSize;
  size_t Written = 0;
  while (Written < Table.Entries.size() && kTableHeader + (Written + 1) * Stride <= kTableSlot) {
    ++Written;
  }
  std::vector<uint8_t> Bytes(kTableHeader + Written * Stride, 0);
  WriteLe(Bytes, 0, Table.Version, 4, Bytes.size());
  WriteLe(Bytes, 4, Table.Entries.size(), 4, Bytes.size());
  WriteLe(Bytes, 8, Table.DescriptorSize, 4, Bytes.size());
  WriteLe(Bytes, 12, Table.Flags, 4, Bytes.size());
  for (size_t I = 0; I < Written; ++I) {
    const EFI_MEMORY_DESCRIPTOR &E = Table.Entries[I];
    const size_t At = kTableHeader + I * Stride;
    const size_t End = At + Stride;
    std::fill(Bytes.begin() + At, Bytes.begin() + End, uint8_t(0));
    WriteLe(Bytes, At + 0, E.Type, 4, End);
    WriteLe(Bytes, At + 8, E.PhysicalStart, 8, End);
    WriteLe(Bytes, At + 16, E.VirtualStart, 8, End);
    WriteLe(Bytes, At + 24, E.NumberOfPages, 8, End);
    WriteLe(Bytes, At + 32, E.Attribute, 8, End);
    if (Stride > kDescriptorRead) {
      std::fill(Bytes.begin() + At + kDescriptorRead, Bytes.begin() + End, Table.Fill);
    }
  }
  return Bytes;
}

std::optional<std::vector<Region>> ReadOnlyRuntimeRegionsOf(const std::vector<uint8_t> &TableBytes) {
  const uint64_t Entries = ReadLe(TableBytes, 4, 4);
  const uint64_t Stride = ReadLe(TableBytes, 8, 4);
  // Entries closer together than the fields the check reads cannot be
  // walked; with no entries there is nothing to walk.
  if (Entries != 0 && Stride < kDescriptorRead) {
    return std::nullopt;
  }
  // Past the bytes the table has, an entry reads as zeros, a type that takes
  // no part: the walk is as long as the table, whatever its header claims.
  std::vector<Region> Out;
  for (uint64_t I = 0; I < Entries && kTableHeader + U128(I) * Stride < TableBytes.size(); ++I) {
    const U128 At = kTableHeader + U128(I) * Stride;
    const uint64_t Type = ReadLe(TableBytes, At, 4);
    const uint64_t Attribute = ReadLe(TableBytes, At + 32, 8);
    if ((Type == kRuntimeServicesCode || Type == kRuntimeServicesData) && (Attribute & kReadOnly) != 0) {
      Out.push_back(Region{ReadLe(TableBytes, At + 8, 8), U128(ReadLe(TableBytes, At + 24, 8)) * kPageSize, size_t(I)});
    }
  }
  return Out;
}

bool AsksForSnapshot(const PlatformConfig &Platform) { return !UntestedRegionsOf(Platform.Gcd).empty(); }

bool AsksForTableCopy(const PlatformConfig &Platform) {
  return Platform.MemoryAttributesTable && ReadOnlyRuntimeRegionsOf(AttributesTableBytes(*Platform.MemoryAttributesTable)).has_value();
}

namespace {

bool IsError(EFI_STATUS Status) { return (Status >> 63) != 0; }

// An injected error never performs the call; an injected warning answers a
// call the service carried out.
bool Performed(const ServiceCall &C) { return !IsError(C.Status); }

// The pool handed a buffer out: success or a warning, but not the injected
// success that comes with no buffer.
bool Granted(const ServiceCall &C) { return !IsError(C.Status) && !(C.Injected && C.Status == 0); }

bool Names(const ServiceCall &C, const char *Service, const EFI_GUID &Protocol) {
  return C.Service == Service && C.Protocol == GuidName(Protocol);
}

} // namespace

PlatformDelivery DeliveryFromCalls(const PlatformConfig &Platform, const std::vector<ServiceCall> &Load,
                                   const std::vector<EventCalls> &Events) {
  constexpr EFI_STATUS kBufferTooSmall = 0x8000000000000005ull;
  constexpr const char *kNotify = "gSmst->SmmRegisterProtocolNotify";
  constexpr const char *kAllocate = "gSmst->SmmAllocatePool";
  PlatformDelivery D;
  // The validation library's own map: its locate of the access protocol is
  // the last one before it registers its notifications; then the size query,
  // the allocation and the map query.
  size_t Registration = Load.size();
  for (size_t I = 0; I < Load.size() && Registration == Load.size(); ++I) {
    if (Names(Load[I], kNotify, guids::kSmmEndOfDxe) || Names(Load[I], kNotify, guids::kSmmReadyToLock)) {
      Registration = I;
    }
  }
  size_t Locate = Registration;
  for (size_t I = 0; I < Registration; ++I) {
    if (Names(Load[I], "gBS->LocateProtocol", guids::kSmmAccess2)) {
      Locate = I;
    }
  }
  D.SmramMap = false;
  if (Locate < Registration && !IsError(Load[Locate].Status)) {
    std::vector<const ServiceCall *> Queries;
    bool Allocated = false;
    for (size_t I = Locate + 1; I < Registration; ++I) {
      if (Load[I].Service == "SmmAccess2->GetCapabilities") {
        Queries.push_back(&Load[I]);
      } else if (Load[I].Service == kAllocate && Queries.size() == 1) {
        Allocated = Granted(Load[I]);
      }
    }
    D.SmramMap = Queries.size() == 2 && Queries[0]->Status == kBufferTooSmall && Allocated && !IsError(Queries[1]->Status);
  }
  // The first registration of each; later ones are the destructor's cancellations.
  // Whether the platform really made it; Believed, whether the module thinks so.
  auto Registered = [&Load](const EFI_GUID &Protocol, bool &Believed) {
    Believed = false;
    for (const ServiceCall &C : Load) {
      if (Names(C, kNotify, Protocol)) {
        Believed = !IsError(C.Status);
        return Performed(C);
      }
    }
    return false;
  };
  Registered(guids::kSmmEndOfDxe, D.EndOfDxeRegistered);
  const bool ReadyToLockMade = Registered(guids::kSmmReadyToLock, D.ReadyToLockRegistered);

  const bool Snapshot = AsksForSnapshot(Platform);
  const bool TableCopy = AsksForTableCopy(Platform);
  for (const EventCalls &E : Events) {
    PlatformEvent Out{E.What};
    if (E.What == PlatformEvent::ReadyToLock) {
      Out.Ran = ReadyToLockMade;
      D.Events.push_back(Out);
      continue;
    }
    // The notification's first call is for the GCD map; the pool is asked
    // for the snapshot only with a map that has untested memory, then for
    // the table copy.
    Out.Ran = false;
    std::vector<const ServiceCall *> Allocations;
    for (const ServiceCall &C : E.Calls) {
      if (C.Service == "gDS->GetMemorySpaceMap" && !Out.Ran) {
        Out.Ran = true;
        Out.GcdMap = !IsError(C.Status);
      } else if (C.Service == kAllocate) {
        Allocations.push_back(&C);
      }
    }
    size_t Next = 0;
    auto Grant = [&Allocations, &Next] {
      const ServiceCall *C = Next < Allocations.size() ? Allocations[Next++] : nullptr;
      return C != nullptr && Granted(*C);
    };
    if (Out.GcdMap && Snapshot) {
      Out.SnapshotAllocation = Grant();
    }
    if (TableCopy) {
      Out.TableCopy = Grant();
    }
    D.Events.push_back(Out);
  }
  return D;
}

BufferRuleInput RulesFor(const PlatformConfig &Platform, const PlatformDelivery &Delivered) {
  BufferRuleInput In;
  In.MaximumAddress = AddressLimitFor(Platform);
  In.SmramMapKnown = Delivered.SmramMap && !Platform.Smram.empty();
  if (In.SmramMapKnown) {
    for (size_t I = 0; I < Platform.Smram.size(); ++I) {
      In.Smram.push_back(Region{Platform.Smram[I].CpuStart, Platform.Smram[I].PhysicalSize, I});
    }
  }
  // The first input lost is the one named, for good.
  auto Lose = [&In](const char *Reason) {
    if (In.LateChecksLost.empty()) {
      In.LateChecksLost = Reason;
    }
  };
  // Without either notification nothing marks the lock: the late checks
  // apply from load. Without ready-to-lock alone, End-of-DXE marks it.
  if (!Delivered.EndOfDxeRegistered && !Delivered.ReadyToLockRegistered) {
    Lose("No End-of-DXE or ready-to-lock notification");
    In.ReadyToLock = true;
  } else if (!Delivered.EndOfDxeRegistered) {
    Lose("No End-of-DXE notification");
  } else if (!Delivered.ReadyToLockRegistered) {
    Lose("No ready-to-lock notification");
  }

  const std::vector<Region> Untested = UntestedRegionsOf(Platform.Gcd);
  std::optional<std::vector<Region>> ReadOnly;
  if (Platform.MemoryAttributesTable) {
    ReadOnly = ReadOnlyRuntimeRegionsOf(AttributesTableBytes(*Platform.MemoryAttributesTable));
  }
  bool Snapshot = false;
  for (const PlatformEvent &E : Delivered.Events) {
    if (E.What == PlatformEvent::ReadyToLock) {
      if (Delivered.ReadyToLockRegistered && E.Ran) {
        In.ReadyToLock = true;
      }
      continue;
    }
    if (!Delivered.EndOfDxeRegistered || !E.Ran) {
      continue;
    }
    Snapshot = true;
    // A failed map leaves the previous snapshot, but the map of now is lost.
    if (!E.GcdMap) {
      Lose("No GCD memory map");
    } else if (!Untested.empty() && !E.SnapshotAllocation) {
      Lose("No untested memory snapshot");
      In.Untested.clear();
    } else {
      In.Untested = Untested;
    }
    // An absent or malformed table leaves the test of read-only regions out.
    if (ReadOnly) {
      if (E.TableCopy) {
        In.ReadOnlyRuntime = *ReadOnly;
      } else {
        Lose("No memory attributes table copy");
        In.ReadOnlyRuntime.clear();
      }
    }
    if (!Delivered.ReadyToLockRegistered) {
      In.ReadyToLock = true;
    }
  }
  In.SnapshotPending = !Snapshot;
  return In;
}

BufferRuling RuleOnBuffer(const BufferRuleInput &In, uint64_t Buffer, uint64_t Length) {
  const std::string Text = BufferText(Buffer, Length);
  // The last byte must not pass the limit; a zero-length buffer needs only
  // its start within it.
  U128 Last = Length == 0 ? U128(Buffer) : U128(Buffer) + Length - 1;
  if (Length > In.MaximumAddress || Buffer > In.MaximumAddress || Last > In.MaximumAddress) {
    return {BufferVerdict::Overflow, 0,
            kPrefix + std::string("Overflow: ") + Text + ", MaximumSupportAddress (" + Hex(In.MaximumAddress) + ")\n"};
  }
  if (!In.SmramMapKnown) {
    return {BufferVerdict::NoSmramMap, 0, kPrefix + std::string("No SMRAM map: ") + Text + " refused\n"};
  }
  for (size_t I = 0; I < In.Smram.size(); ++I) {
    const Region &R = In.Smram[I];
    if (Overlaps(Buffer, Length, R)) {
      return {BufferVerdict::Smram, I,
              kPrefix + std::string("Overlap: ") + Text + ", CpuStart (" + Hex(R.Start) + ") - PhysicalSize (" + Hex(uint64_t(R.Size)) +
                  ")\n"};
    }
  }
  if (!In.ReadyToLock) {
    return {BufferVerdict::Accepted, 0, ""};
  }
  if (!In.LateChecksLost.empty()) {
    return {BufferVerdict::LateChecksLost, 0, kPrefix + In.LateChecksLost + ": " + Text + " refused\n"};
  }
  // Locked before End-of-DXE: the snapshots the late checks need are not
  // there yet, so nothing passes until they are.
  if (In.SnapshotPending) {
    return {BufferVerdict::NoSnapshotYet, 0, kPrefix + std::string("No End-of-DXE snapshot yet: ") + Text + " refused\n"};
  }
  for (size_t I = 0; I < In.Untested.size(); ++I) {
    if (Overlaps(Buffer, Length, In.Untested[I])) {
      return {BufferVerdict::Untested, I, kPrefix + std::string("In Untested Memory Region: ") + Text + "\n"};
    }
  }
  for (size_t I = 0; I < In.ReadOnlyRuntime.size(); ++I) {
    if (Overlaps(Buffer, Length, In.ReadOnlyRuntime[I])) {
      return {BufferVerdict::ReadOnlyRuntime, I, kPrefix + std::string("In RuntimeCode Region: ") + Text + "\n"};
    }
  }
  return {BufferVerdict::Accepted, 0, ""};
}

BufferRuling RuleOnBuffer(const PlatformConfig &Platform, const PlatformDelivery &Delivered, uint64_t Buffer, uint64_t Length) {
  return RuleOnBuffer(RulesFor(Platform, Delivered), Buffer, Length);
}

const char *BufferVerdictName(BufferVerdict Verdict) {
  switch (Verdict) {
  case BufferVerdict::Accepted: return "accepted";
  case BufferVerdict::Overflow: return "beyond the address limit";
  case BufferVerdict::NoSmramMap: return "no SMRAM map";
  case BufferVerdict::Smram: return "overlaps SMRAM";
  case BufferVerdict::LateChecksLost: return "a late-check input lost";
  case BufferVerdict::NoSnapshotYet: return "locked before the End-of-DXE snapshot";
  case BufferVerdict::Untested: return "in untested memory";
  case BufferVerdict::ReadOnlyRuntime: return "in a read-only runtime region";
  }
  return "?";
}

} // namespace emu
