// One server, as a plain value: what the platform gives the module (SMRAM
// map, HOBs, CPUID, GCD map, memory attributes table, processors and their
// saved registers, other drivers' protocols, injected faults) and the board
// its devices are built from. The defaults describe a working machine.
#pragma once

#include "Core/Efi.h"

#include "Config/BoardConfig.h"
#include "Core/CpuidTable.h"
#include "Core/FaultPlan.h"
#include "Smm/SaveState.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

std::vector<EFI_SMRAM_DESCRIPTOR> DefaultSmramMap();
// System memory for normal RAM, its top 16 MiB reserved and untested, SMRAM
// reserved and tested, MMIO for the register window and the local APIC area.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> DefaultGcdMap();

struct MemoryAttributesTableConfig {
  uint32_t Version = EFI_MEMORY_ATTRIBUTES_TABLE_VERSION;
  uint32_t DescriptorSize = 48; // entries this many bytes apart; the rest filled
  uint32_t Flags = 0;
  uint8_t Fill = 0xA5;
  std::vector<EFI_MEMORY_DESCRIPTOR> Entries;
  // When set, the table is these bytes and nothing else (malformed tables).
  std::optional<std::vector<uint8_t>> Raw;
};

struct PeerProtocols {
  bool SmmBase2 = true;
  bool SmmAccess2 = true;
  bool SwDispatch2 = true;
  bool SmmCpu = true;
  bool SmmVariable = true;
  bool PointerChecker = true;
  bool Operation = true;
  EFI_STATUS OperationStatus = EFI_SUCCESS; // what PerformOperation answers
};

struct PlatformConfig {
  std::vector<EFI_SMRAM_DESCRIPTOR> Smram = DefaultSmramMap();
  // SizeOfMemorySpace of the CPU HOB; no CPU HOB when empty.
  std::optional<uint8_t> CpuHobMemorySpace = 39;
  uint8_t CpuHobIoSpace = 16;
  CpuidTable Cpuid;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Gcd = DefaultGcdMap();
  std::optional<MemoryAttributesTableConfig> MemoryAttributesTable;
  UINTN NumberOfCpus = 4;
  std::vector<SavedRegisters> CpuRegisters; // per CPU; registers not named are 0
  PeerProtocols Protocols;
  FaultPlan Faults;
  BoardConfig Board;
};

} // namespace emu
