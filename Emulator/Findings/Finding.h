// One thing the module did wrong, as every command and fuzz target reports
// it: a stable class name, the event it happened in, and one line saying
// what the rule expected beside what was seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu::tool {

struct Finding {
  // Stable, lower-case and hyphenated ("stray-store", "double-fetch",
  // "contract-smi-status", ...): what a CI line or a fuzzer keys on.
  std::string Class;
  size_t Event = 0; // from 1; 0 for the run as a whole
  std::string Text; // one line, without the event
  // Where it happened in memory, when the class is about an access.
  std::optional<uint64_t> Address;
  uint64_t Length = 0;
  std::optional<uint64_t> Value;
};

// "event N: class: text", or "class: text" for the run as a whole.
std::string FindingLine(const Finding &F);

} // namespace emu::tool
