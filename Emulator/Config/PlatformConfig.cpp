/*
 * Builds the tables that BoardConfig and PlatformConfig take as their defaults: CMOS cells, Super
 * I/O bases, the SMRAM map and the GCD memory map. Each call returns a fresh value, so a test can
 * alter its own copy without touching another's.
 */
#include "Config/PlatformConfig.h"

#include "Core/MemoryLayout.h"

namespace emu {

std::array<uint8_t, 128> DefaultCmosCells() {
  std::array<uint8_t, 128> Cells{};
  Cells[0x6F] = 0x00;
  // The mask lies in four cells, lowest byte first: 0x40, 0x00, 0x00, 0x80 make 0x80000040.
  Cells[0x7A] = 0x40;
  Cells[0x7B] = 0x00;
  Cells[0x7C] = 0x00;
  Cells[0x7D] = 0x80;
  return Cells;
}

std::array<uint16_t, SuperIo::kDeviceCount> DefaultSuperIoBases() {
  std::array<uint16_t, SuperIo::kDeviceCount> Bases{};
  Bases[3] = 0x3F8;
  Bases[2] = 0x2F8;
  return Bases;
}

std::vector<EFI_SMRAM_DESCRIPTOR> DefaultSmramMap() {
  // One region, with the same address as physical and as CPU start.
  return {EFI_SMRAM_DESCRIPTOR{layout::kSmramBase, layout::kSmramBase, layout::kSmramEnd - layout::kSmramBase,
                               EFI_SMRAM_CLOSED | EFI_CACHEABLE}};
}

std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> DefaultGcdMap() {
  constexpr uint64_t Cache = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  // The range at kUntestedBase spells out its bits without EFI_MEMORY_TESTED, and that missing bit
  // marks it untested.
  constexpr uint64_t Tested = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED;
  auto D = [](uint64_t Base, uint64_t Length, EFI_GCD_MEMORY_TYPE Type, uint64_t Capabilities, uint64_t Attributes) {
    return EFI_GCD_MEMORY_SPACE_DESCRIPTOR{Base, Length, Capabilities, Attributes, Type, nullptr, nullptr};
  };
  // Entries run in ascending order, and from kRamEnd on each starts where the one before ends, up
  // to 4 GiB. Moving a boundary means changing both the length before it and the base after it.
  return {
      D(0, layout::kRamBase, EfiGcdMemoryTypeNonExistent, 0, 0),
      D(layout::kRamBase, layout::kUntestedBase - layout::kRamBase, EfiGcdMemoryTypeSystemMemory, Cache | Tested, EFI_MEMORY_WB),
      D(layout::kUntestedBase, layout::kUntestedEnd - layout::kUntestedBase, EfiGcdMemoryTypeReserved,
        Cache | EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED, EFI_MEMORY_WB),
      D(layout::kRamEnd, layout::kSmramBase - layout::kRamEnd, EfiGcdMemoryTypeNonExistent, 0, 0),
      D(layout::kSmramBase, layout::kSmramEnd - layout::kSmramBase, EfiGcdMemoryTypeReserved, Cache | Tested, EFI_MEMORY_WB),
      D(layout::kSmramEnd, 0xFD000000 - layout::kSmramEnd, EfiGcdMemoryTypeNonExistent, 0, 0),
      D(0xFD000000, 0x01000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC),
      D(0xFE000000, 0x02000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC, EFI_MEMORY_UC),
  };
}

} // namespace emu
