// A picture of the platform's physical memory as a scenario describes it:
// RAM, SMRAM, untested memory, read-only runtime regions, the register
// window and the request blocks of its SMIs, each block marked with whether
// the module's buffer check would refuse it once ready-to-lock has come.
#pragma once

#include "Findings/Finding.h"

#include "Record/Scenario.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu::tool {

enum class RegionKind : uint8_t { Ram, Smram, Untested, RuntimeReadOnly, Window, Block };

const char *RegionKindName(RegionKind Kind);

// The three phases in which the module's buffer check answers differently.
enum class MapPhase : uint8_t { BeforeEndOfDxe, AfterEndOfDxe, AfterReadyToLock };
constexpr size_t kMapPhases = 3;
const char *MapPhaseName(MapPhase Phase); // "before End-of-DXE", ...

struct PhaseVerdict {
  bool Known = false; // the module was asked in this phase
  bool Refused = false;
  std::string Reason; // its refusal line, or why it was not asked
};

struct MapRegion {
  RegionKind Kind = RegionKind::Ram;
  std::string Name; // unique within the map: "SMRAM 0", "block 4"
  uint64_t Start = 0;
  uint64_t Size = 0;
  std::string Detail;
  bool Refused = false; // blocks only: after ready-to-lock
  std::string Reason;   // why a block is refused
  PhaseVerdict Phases[kMapPhases]; // blocks only: the module's own verdict in each phase
};

struct MemoryMap {
  std::string Title;
  uint64_t AddressLimit = 0;
  std::string LimitSource;
  std::vector<MapRegion> Regions; // in address order
  // What the judge found in the SMIs raised for the blocks' verdicts.
  std::vector<Finding> Findings;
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
