/*
 * Builds the default SMRAM and GCD descriptor lists for the emulated machine. Both take the SMRAM
 * bounds from the same PhysicalMemory constants, so moving SMRAM changes them together. Each call
 * returns a fresh vector that the caller may alter freely.
 */
#include "Machine/PlatformConfig.h"

#include "Machine/MemoryLayout.h"

namespace emu {

std::vector<EFI_SMRAM_DESCRIPTOR> DefaultSmramMap() {
  return {EFI_SMRAM_DESCRIPTOR{PhysicalMemory::kSmramBase, PhysicalMemory::kSmramBase, PhysicalMemory::kSmramEnd - PhysicalMemory::kSmramBase,
                               EFI_SMRAM_CLOSED | EFI_CACHEABLE}};
}

std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> DefaultGcdMap() {
  constexpr uint64_t Cache = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  // The untested reserved entry spells out its flags without EFI_MEMORY_TESTED; that alone
  // separates its capabilities from those of the SMRAM entry, also reserved.
  constexpr uint64_t Tested = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED;
  auto D = [](uint64_t Base, uint64_t Length, EFI_GCD_MEMORY_TYPE Type, uint64_t Capabilities, uint64_t Attributes) {
    // The descriptor wants Type after the two masks, unlike the lambda's parameters.
    return EFI_GCD_MEMORY_SPACE_DESCRIPTOR{Base, Length, Capabilities, Attributes, Type, nullptr, nullptr};
  };
  // Entries ascend by address and end at 0xFE000000 + 0x02000000 = 4 GB. They join without gap or
  // overlap only if kUntestedEnd equals kRamEnd.
  return {
      D(0, PhysicalMemory::kRamBase, EfiGcdMemoryTypeNonExistent, 0, 0),
      D(PhysicalMemory::kRamBase, layout::kUntestedBase - PhysicalMemory::kRamBase, EfiGcdMemoryTypeSystemMemory, Cache | Tested, EFI_MEMORY_WB),
      D(layout::kUntestedBase, layout::kUntestedEnd - layout::kUntestedBase, EfiGcdMemoryTypeReserved,
        Cache | EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED, EFI_MEMORY_WB),
      D(PhysicalMemory::kRamEnd, PhysicalMemory::kSmramBase - PhysicalMemory::kRamEnd, EfiGcdMemoryTypeNonExistent, 0, 0),
      D(PhysicalMemory::kSmramBase, PhysicalMemory::kSmramEnd - PhysicalMemory::kSmramBase, EfiGcdMemoryTypeReserved, Cache | Tested,
        EFI_MEMORY_WB),
      D(PhysicalMemory::kSmramEnd, 0xFD000000 - PhysicalMemory::kSmramEnd, EfiGcdMemoryTypeNonExistent, 0, 0),
      D(0xFD000000, 0x01000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_UC),
      D(0xFE000000, 0x02000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC, EFI_MEMORY_UC),
  };
}

} // namespace emu
