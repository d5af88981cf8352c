/*
 * Maps each fuzz input to one SMI request and describes the platform that request runs on.
 * DecodeSwSmi picks a region from the first byte, and Aim bends the raw address towards it, so
 * that many inputs land near a boundary where the buffer rules change their answer. The decoded
 * address is then sorted: rejected with a reason, or passed on with flags saying whether the block
 * may be read and whether it is to be written first.
 */
#include "SwSmiCase.h"

#include "Core/MemoryLayout.h"
#include "Memory/PhysicalMemory.h"

#include <cstring>

namespace emu::fuzz {

namespace {

uint32_t Le32(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }

// Within 64 bytes either side of Edge, so a block can start before it, on it
// or after it.
uint32_t Around(uint64_t Edge, uint32_t Raw) { return uint32_t(Edge - 64 + Raw % 128); }

// For the edge aims, Raw modulo 128 picks the offset: 0 starts 64 bytes below the edge, 64 starts
// on it and 127 starts 63 bytes above. Since a block is 36 bytes long, offsets 29 to 63 make it
// straddle the edge.
uint32_t Aim(SwSmiAim Kind, uint32_t Raw) {
  constexpr uint64_t RuntimeSize = kRuntimePages * 0x1000;
  switch (Kind) {
  case SwSmiAim::Anywhere: return Raw;
  case SwSmiAim::SmramBaseEdge: return Around(layout::kSmramBase, Raw);
  case SwSmiAim::SmramEndEdge: return Around(layout::kSmramEnd, Raw);
  case SwSmiAim::InsideSmram: return uint32_t(layout::kSmramBase + Raw % (layout::kSmramEnd - layout::kSmramBase));
  case SwSmiAim::SecondSmramBaseEdge: return Around(kSecondSmramBase, Raw);
  case SwSmiAim::SecondSmramEndEdge: return Around(kSecondSmramBase + kSecondSmramSize, Raw);
  case SwSmiAim::Scratch: return uint32_t(layout::kScratchBase + Raw % 0x10000);
  case SwSmiAim::UntestedBaseEdge: return Around(layout::kUntestedBase, Raw);
  case SwSmiAim::UntestedEndEdge: return Around(layout::kUntestedEnd, Raw);
  case SwSmiAim::RuntimeCodeBaseEdge: return Around(kRuntimeCodeBase, Raw);
  case SwSmiAim::RuntimeCodeEndEdge: return Around(kRuntimeCodeBase + RuntimeSize, Raw);
  // Bit 31 picks the region's end and the low seven bits the offset: Raw 0x80000040 gives
  // 0x2E014000, exactly the end.
  case SwSmiAim::RuntimeRoDataEdges: return Around(kRuntimeRoDataBase + (Raw & 0x80000000u ? RuntimeSize : 0), Raw);
  case SwSmiAim::RuntimeData: return uint32_t(kRuntimeDataBase + Raw % RuntimeSize);
  // Covers 64 bytes below the window up to 0x13F bytes into it, so a block can lie before, across
  // or inside its start.
  case SwSmiAim::RegisterWindow: return uint32_t(kRegisterWindowBase - 64 + Raw % (0x100 + 128));
  // Remainders 0 to 34 make the 36 bytes run past 4 GiB; 35 makes them end exactly there.
  case SwSmiAim::FourGiBEdge: return 0xFFFFFFFFu - Raw % 128;
  case SwSmiAim::Low: return (Raw & 0x100) != 0 ? 0 : Around(layout::kOpenBusBase, Raw);
  }
  return Raw;
}

// Ranges are half-open, so a block that only touches Base or End does not overlap. The sums are
// 64-bit, so a block near 4 GiB does not wrap round to low addresses.
bool Overlaps(uint64_t Address, uint64_t Length, uint64_t Base, uint64_t End) { return Address < End && Base < Address + Length; }

} // namespace

const char *SwSmiRejectName(SwSmiReject Reason) {
  switch (Reason) {
  case SwSmiReject::None: return "reaches the handler";
  case SwSmiReject::Unemulated: return "names unemulated memory";
  case SwSmiReject::SanitizerOwned: return "names the sanitizer's addresses (0x7FFF7000 up)";
  case SwSmiReject::PlatformTables: return "names the platform's tables";
  }
  return "?";
}

uint32_t SwSmiMessageLevel(bool DebugInfo) { return DebugInfo ? 0x80000040u : 0; }

PlatformConfig SwSmiPlatform(bool DebugInfo) {
  PlatformConfig P;
  P.Smram.push_back(EFI_SMRAM_DESCRIPTOR{kSecondSmramBase, kSecondSmramBase, kSecondSmramSize, EFI_SMRAM_CLOSED | EFI_CACHEABLE});
  MemoryAttributesTableConfig T;
  auto Entry = [](uint32_t Type, uint64_t Start, uint64_t Attribute) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = Type;
    D.PhysicalStart = Start;
    D.NumberOfPages = kRuntimePages;
    D.Attribute = Attribute;
    return D;
  };
  // Three regions of four pages each: the first is writable, the other two are read-only, so
  // blocks can fall on either side of the read-only rule.
  T.Entries = {
      Entry(EfiRuntimeServicesData, kRuntimeDataBase, EFI_MEMORY_RUNTIME | EFI_MEMORY_XP),
      Entry(EfiRuntimeServicesCode, kRuntimeCodeBase, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO),
      Entry(EfiRuntimeServicesData, kRuntimeRoDataBase, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP),
  };
  P.MemoryAttributesTable = T;
  uint32_t Level = SwSmiMessageLevel(DebugInfo);
  // The mask is stored low byte first: 0x80000040 puts 0x40 in cell 0x7A, 0 in 0x7B and 0x7C, and
  // 0x80 in 0x7D.
  for (int I = 0; I < 4; ++I) {
    P.Board.CmosCells[0x7A + I] = uint8_t(Level >> (8 * I));
  }
  return P;
}

SwSmiReject DecodeSwSmi(const uint8_t *Input, size_t Size, SwSmiCase &Out) {
  // Copying into a zeroed buffer lets the fixed offsets below be read whatever Size is.
  uint8_t Data[kSwSmiInputSize] = {};
  if (Size != 0) {
    std::memcpy(Data, Input, Size < kSwSmiInputSize ? Size : kSwSmiInputSize);
  }
  Out.Aim = SwSmiAim(Data[0] & 0x0F);
  Out.DebugInfo = (Data[0] & 0x10) != 0;
  Out.Cpu = Data[0] >> 6;
  Out.Ebx = Aim(Out.Aim, Le32(Data + 1));
  Out.Rbx = uint64_t(Le32(Data + 5)) << 32 | Out.Ebx;
  for (size_t I = 0; I < kBlockSize; ++I) {
    Out.Block[I] = Data[9 + I];
  }
  Out.PlaceBlock = false;
  // Outside is not assigned on this path. A fresh Out keeps its default of false, so the target
  // neither places nor reads a block at address 0.
  if (Out.Ebx == 0) {
    // The handler refuses it before reading anything.
    return SwSmiReject::None;
  }
  if (!PhysicalMemory::IsEmulated(Out.Ebx, kBlockSize)) {
    // The block's end decides, not its start: EBX 0x7FFF6FF0 ends at 0x7FFF7014 and so counts as
    // the sanitizer's.
    return Out.Ebx + kBlockSize > 0x7FFF7000 ? SwSmiReject::SanitizerOwned : SwSmiReject::Unemulated;
  }
  if (Overlaps(Out.Ebx, kBlockSize, layout::kRamBase, layout::kScratchBase) ||
      Overlaps(Out.Ebx, kBlockSize, layout::kSmmImage, layout::kSmmImageEnd)) {
    return SwSmiReject::PlatformTables;
  }
  // The window's bytes are the device's: the module reads them there.
  Out.Outside = !Overlaps(Out.Ebx, kBlockSize, layout::kSmramBase, layout::kSmramEnd);
  // Outside looks only at the emulated SMRAM window. A block in the second SMRAM range is
  // therefore still placed and read back, though the buffer rules must refuse it.
  Out.PlaceBlock = Out.Outside && !Overlaps(Out.Ebx, kBlockSize, kRegisterWindowBase, kRegisterWindowBase + kRegisterWindowSize);
  return SwSmiReject::None;
}

} // namespace emu::fuzz
