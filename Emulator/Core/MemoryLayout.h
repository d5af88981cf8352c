// Where the platform places its tables and pools in emulated memory. The
// SMM side lives in SMRAM, the boot side in normal RAM; the rest of normal
// RAM from kScratchBase is left to tests and scenarios (request blocks).
// MemoryLayout.cpp checks that each table fits its slot, where the types
// are known.
#pragma once

#include <cstdint>

namespace emu::layout {

// The emulated address space: normal RAM and SMRAM at host addresses equal to
// their physical ones, open bus from 64 KiB to just past 4 GiB (a 36-byte copy
// from 0xFFFFFFF7 must land on something).
inline constexpr uint64_t kRamBase = 0x10000000;
inline constexpr uint64_t kRamEnd = 0x30000000;
inline constexpr uint64_t kSmramBase = 0x7F000000;
inline constexpr uint64_t kSmramEnd = 0x7F800000;
inline constexpr uint64_t kOpenBusBase = 0x10000;
inline constexpr uint64_t kOpenBusEnd = 0x100100000;

// SMRAM.
inline constexpr uint64_t kSmst = kSmramBase;
inline constexpr uint64_t kSmmVendor = kSmst + 0x200;
inline constexpr uint64_t kSaveStateArrays = kSmst + 0x1000; // sizes, then pointers
inline constexpr uint64_t kSwDispatch2 = kSmst + 0x2000;
inline constexpr uint64_t kSmmCpu = kSmst + 0x2040;
inline constexpr uint64_t kSmmVariable = kSmst + 0x2080;
inline constexpr uint64_t kPointerChecker = kSmst + 0x20C0;
inline constexpr uint64_t kOperation = kSmst + 0x2100;
inline constexpr uint64_t kSwContext = kSmst + 0x3000;          // EFI_SMM_SW_CONTEXT
inline constexpr uint64_t kSwContextSize = kSmst + 0x3040;      // its UINTN size
inline constexpr uint64_t kSwRegisterContexts = kSmst + 0x4000; // one per value
inline constexpr uint64_t kSmmCaller = kSmst + 0x5000;          // another driver's data
inline constexpr uint64_t kSmmTokens = kSmst + 0xF000;
// The image's pages, apart from the pool, so that a scenario's request
// block can lie over them on neither build of the module.
inline constexpr uint64_t kSmmImage = kSmst + 0x10000;
inline constexpr uint64_t kSmmImageEnd = kSmst + 0x90000;
inline constexpr uint64_t kSmmPool = kSmmImageEnd;
inline constexpr uint64_t kSmmPoolEnd = kSmramEnd;

// The most CPUs a machine has: the SMST's two save-state arrays (a UINTN and
// a pointer per CPU) must fit below the next table.
inline constexpr uint64_t kMaxCpus = 64;
static_assert(kMaxCpus * 2 * sizeof(uint64_t) <= kSwDispatch2 - kSaveStateArrays, "the save-state arrays overrun their slot");

// Normal RAM.
inline constexpr uint64_t kSystemTable = kRamBase;
inline constexpr uint64_t kBootServices = kSystemTable + 0x100;
inline constexpr uint64_t kRuntimeServices = kSystemTable + 0x300;
inline constexpr uint64_t kDxeServices = kSystemTable + 0x400;
inline constexpr uint64_t kConfigurationTable = kSystemTable + 0x500;
inline constexpr uint64_t kConfigurationTableEntries = 3; // HOB list, DXE services, memory attributes
inline constexpr uint64_t kFirmwareVendor = kSystemTable + 0x600;
inline constexpr uint64_t kSmmBase2 = kSystemTable + 0x700;
inline constexpr uint64_t kSmmAccess2 = kSystemTable + 0x740;
inline constexpr uint64_t kHobList = kSystemTable + 0x1000;
inline constexpr uint64_t kHobListEnd = kSystemTable + 0x2000;
inline constexpr uint64_t kMemoryAttributesTable = kSystemTable + 0x2000;
inline constexpr uint64_t kMemoryAttributesTableEnd = kSystemTable + 0x40000;
inline constexpr uint64_t kBootTokens = kSystemTable + 0x40000;
inline constexpr uint64_t kBootPool = kSystemTable + 0x100000;
inline constexpr uint64_t kBootPoolEnd = kSystemTable + 0x1100000;
inline constexpr uint64_t kScratchBase = 0x20000000;
inline constexpr uint64_t kUntestedBase = 0x2F000000; // the default map's untested range
inline constexpr uint64_t kUntestedEnd = kRamEnd;

} // namespace emu::layout
