// One FuzzSwSmi input, decoded: where EBX points, the rest of RBX, the CPU
// that raises the SMI, the console level and the request block. The fuzz
// target and the tool's from-fuzz converter both decode through here.
//
// Input layout (45 bytes; a shorter input reads as if padded with zeros,
// bytes past them are ignored):
//   [0]       bits 0-3: the region EBX aims at (SwSmiAim), bit 4: DEBUG_INFO
//             on the console (else it is silent), bits 6-7: the CPU (0-3)
//   [1..4]    EBX, little-endian, placed within that region (see SwSmiAim)
//   [5..8]    bits 63..32 of RBX, which the handler must ignore
//   [9..44]   the 36-byte request block, written at EBX before the SMI when
//             it lies wholly outside emulated SMRAM
#pragma once

#include "Config/PlatformConfig.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace emu::fuzz {

inline constexpr size_t kSwSmiInputSize = 45;
inline constexpr uint64_t kBlockSize = 36;

// Where the platform below puts what a block may hit.
inline constexpr uint64_t kSecondSmramBase = 0x3F000000; // on the open bus
inline constexpr uint64_t kSecondSmramSize = 0x00100000;
inline constexpr uint64_t kRuntimeDataBase = 0x2E000000;   // runtime data, writable
inline constexpr uint64_t kRuntimeCodeBase = 0x2E004000;   // runtime code, RO
inline constexpr uint64_t kRuntimeRoDataBase = 0x2E010000; // runtime data, RO
inline constexpr uint64_t kRuntimePages = 4;
inline constexpr uint64_t kRegisterWindowBase = 0xFD000000;
inline constexpr uint64_t kRegisterWindowSize = 16u << 20;

// Byte 0's low nibble; each aim but Anywhere keeps EBX within 64 bytes of an
// edge or inside a region (Low: 0, or the edge of emulated memory at 64 KiB).
enum class SwSmiAim : uint8_t {
  Anywhere,
  SmramBaseEdge,
  SmramEndEdge,
  InsideSmram,
  SecondSmramBaseEdge,
  SecondSmramEndEdge,
  Scratch,
  UntestedBaseEdge,
  UntestedEndEdge,
  RuntimeCodeBaseEdge,
  RuntimeCodeEndEdge,
  RuntimeRoDataEdges,
  RuntimeData,
  RegisterWindow,
  FourGiBEdge,
  Low,
};

struct SwSmiCase {
  SwSmiAim Aim = SwSmiAim::Anywhere;
  uint32_t Ebx = 0;
  uint64_t Rbx = 0;
  uint32_t Cpu = 0;
  bool DebugInfo = false;
  std::array<uint8_t, kBlockSize> Block{};
  bool Outside = false; // of SMRAM: the module may read the block
  bool PlaceBlock = false; // outside SMRAM and the register window
};

// Why an input never reaches the handler.
enum class SwSmiReject : uint8_t {
  None,
  // The 36 bytes at EBX include memory this build does not emulate: below
  // 64 KiB, or (under AddressSanitizer) from 0x7FFF7000 up, the sanitizer's.
  Unemulated,
  SanitizerOwned,
  // They overlap the platform's own tables in RAM, which no scenario may name.
  PlatformTables,
};

const char *SwSmiRejectName(SwSmiReject Reason);

// The one platform every input runs on, after load, End-of-DXE and
// ready-to-lock: two SMRAM ranges (the emulated window and one on the open
// bus), untested memory, a memory attributes table with read-only runtime
// regions, the register window; console at DEBUG_ERROR|DEBUG_INFO or silent.
PlatformConfig SwSmiPlatform(bool DebugInfo);
// The CMOS message-level mask that platform gives.
uint32_t SwSmiMessageLevel(bool DebugInfo);

SwSmiReject DecodeSwSmi(const uint8_t *Data, size_t Size, SwSmiCase &Out);

} // namespace emu::fuzz
