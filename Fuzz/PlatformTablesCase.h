// One FuzzPlatformTables input, decoded: an arbitrary GCD memory space map
// and memory attributes table, on an otherwise healthy platform. The fuzz
// target and the tool's from-fuzz converter both decode through here.
//
// Input layout:
//   [0]        bits 0-2: N, the number of GCD descriptors (0-7); bits 3-7:
//              where the probe block lies (kScratchBase + 0x100 x that)
//   [1..]      N GCD descriptors of 56 bytes each, as the structure lays them
//              out (ImageHandle, DeviceHandle and the padding after
//              GcdMemoryType are never read, and a scenario leaves them 0)
//   the rest   the memory attributes table, byte for byte: its header says
//              how many entries and how far apart, whatever follows; at most
//              4096 bytes are used
//
// Both UARTs are absent: the assertions malformed tables cause print
// through no polled transmitter.
#pragma once

#include "Config/PlatformConfig.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace emu::fuzz {

inline constexpr size_t kMaxTableBytes = 4096;
inline constexpr size_t kGcdDescriptorBytes = 56;

struct PlatformTablesCase {
  PlatformConfig Platform;
  uint32_t Probe = 0; // EBX of the second SMI
  std::array<uint8_t, 36> ProbeBlock{};
};

enum class TablesReject : uint8_t { None, TooShort };

TablesReject DecodePlatformTables(const uint8_t *Data, size_t Size, PlatformTablesCase &Out);

} // namespace emu::fuzz
