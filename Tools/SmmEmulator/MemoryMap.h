// A picture of the platform's physical memory as a scenario describes it:
// RAM, SMRAM, untested memory, read-only runtime regions, the register
// window and the request blocks of its SMIs, each block marked with whether
// the module's buffer check would refuse it once ready-to-lock has come.
#pragma once

#include "Scenario.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu::tool {

enum class RegionKind : uint8_t { Ram, Smram, Untested, RuntimeReadOnly, Window, Block };

const char *RegionKindName(RegionKind Kind);

struct MapRegion {
  RegionKind Kind = RegionKind::Ram;
  std::string Name; // unique within the map: "SMRAM 0", "block 4"
  uint64_t Start = 0;
  uint64_t Size = 0;
  std::string Detail;
  bool Refused = false; // blocks only
  std::string Reason;   // why a block is refused
};

struct MemoryMap {
  std::string Title;
  uint64_t AddressLimit = 0;
  std::string LimitSource;
  std::vector<MapRegion> Regions; // in address order
};

// Ram is the machine's normal memory.
MemoryMap BuildMemoryMap(const Scenario &S, const std::vector<RamRange> &Ram, uint64_t WindowSize);

// The highest address a buffer may include, as the module computes it from
// the CPU HOB or, without one, CPUID.
uint64_t AddressLimitFor(const PlatformConfig &P, std::string *Source = nullptr);

std::string MapText(const MemoryMap &Map);
// Text as SVG (XML) character data.
std::string XmlEscape(const std::string &Text);
std::string MapSvg(const MemoryMap &Map);

} // namespace emu::tool
