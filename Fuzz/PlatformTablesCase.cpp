/*
 * Turns fuzz bytes into a platform whose GCD map and memory attributes table are whatever the
 * input says, and chooses a probe block and its address. An input too short for its descriptors is
 * rejected before Out is touched; otherwise Out is reset first, so nothing carries over from an
 * earlier case.
 */
#include "PlatformTablesCase.h"

#include "Core/MemoryLayout.h"

#include <cstring>

namespace emu::fuzz {

namespace {
uint64_t Le64(const uint8_t *P) {
  uint64_t V = 0;
  for (int I = 7; I >= 0; --I) {
    V = V << 8 | P[I];
  }
  return V;
}
} // namespace

TablesReject DecodePlatformTables(const uint8_t *Data, size_t Size, PlatformTablesCase &Out) {
  if (Size < 1) {
    return TablesReject::TooShort;
  }
  size_t Count = Data[0] & 7;
  // Two descriptors need 1 + 2 x 56 = 113 bytes. An input of exactly that size passes and gets an
  // empty table.
  if (1 + Count * kGcdDescriptorBytes > Size) {
    return TablesReject::TooShort;
  }
  Out = PlatformTablesCase();
  PlatformConfig &P = Out.Platform;
  for (int I = 0; I < 4; ++I) {
    P.Board.CmosCells[0x7A + I] = 0;
  }
  P.Board.Uarts[0].Presence = UartPresence::Absent;
  P.Board.Uarts[1].Presence = UartPresence::Absent;
  P.Gcd.clear();
  const uint8_t *At = Data + 1;
  for (size_t I = 0; I < Count; ++I, At += kGcdDescriptorBytes) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
    D.BaseAddress = Le64(At);
    D.Length = Le64(At + 8);
    D.Capabilities = Le64(At + 16);
    D.Attributes = Le64(At + 24);
    D.GcdMemoryType = EFI_GCD_MEMORY_TYPE(uint32_t(Le64(At + 32)));
    P.Gcd.push_back(D);
  }
  size_t Rest = Size - (At - Data);
  MemoryAttributesTableConfig Table;
  Table.Raw = std::vector<uint8_t>(At, At + (Rest < kMaxTableBytes ? Rest : kMaxTableBytes));
  P.MemoryAttributesTable = Table;
  // A first byte of 0x1A means 2 descriptors and slot 3, so the probe lies at kScratchBase +
  // 0x300.
  Out.Probe = uint32_t(layout::kScratchBase + 0x100 * (Data[0] >> 3));
  // Operation 1 stores nothing; the other bytes show whether the block came back.
  Out.ProbeBlock.fill(0x5A);
  Out.ProbeBlock[4] = 1;
  std::memset(Out.ProbeBlock.data() + 5, 0, 3);
  return TablesReject::None;
}

} // namespace emu::fuzz
