// An independent statement of the rules a buffer named from outside SMM must
// pass, for tests and fuzzers to hold the module's check against. Written
// from the rules, not from the module's code: region arithmetic is done in
// 128 bits, so no end can wrap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// Sizes are 128-bit so that a region given in pages (NumberOfPages x 4096)
// keeps its true size.
struct Region {
  uint64_t Start;
  unsigned __int128 Size;
};

struct BufferRuleInput {
  uint64_t MaximumAddress = 0;           // highest address a buffer may include
  bool SmramMapKnown = true;             // false: every buffer is refused
  std::vector<Region> Smram;             // CpuStart, PhysicalSize; in reported order
  bool ReadyToLock = false;
  std::vector<Region> Untested;          // End-of-DXE snapshot
  std::vector<Region> ReadOnlyRuntime;   // runtime code/data with the RO attribute
};

enum class BufferVerdict {
  Accepted,
  Overflow,
  NoSmramMap,
  Smram,
  Untested,
  ReadOnlyRuntime,
};

struct BufferRuling {
  BufferVerdict Verdict;
  size_t RegionIndex = 0;  // which region refused it, in its list
};

BufferRuling RuleOnBuffer(const BufferRuleInput &Input, uint64_t Buffer, uint64_t Length);
const char *BufferVerdictName(BufferVerdict Verdict);

} // namespace emu
