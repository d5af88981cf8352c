// zuld-smm-emulator sweep: once End-of-DXE and ready-to-lock have come, SMI
// 0xE0 with EBX at every edge of the scenario's memory map (each SMRAM range,
// the address limit, untested memory, read-only runtime regions, the register
// window, 4 GiB, 0), 64 bytes either side, and at seeded random values. Each
// verdict and refusal line is held against the independent model, each SMI's
// writes must stay inside its block, and SMRAM outside the SMM pool's
// transient blocks must not change.
#pragma once

#include "Machine/Machine.h"
#include "Commands/MemoryMap.h"
#include "Record/Scenario.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu::tool {

struct SweepOptions {
  ModuleChoice Module;
  size_t Random = 0;
  uint64_t Seed = 1;
  int Reach = 64; // bytes either side of each edge, at most 64
};

enum class SweepVerdict : uint8_t { Accepted, Refused, Skipped };

struct SweepPoint {
  uint64_t Rbx = 0;
  std::string Origin; // "SMRAM 0 start-36", "random"
  SweepVerdict Module = SweepVerdict::Skipped;
  std::string Line; // the module's refusal line
};

struct SweepEdge {
  std::string Name;
  uint64_t Address = 0;
};

struct SweepReport {
  std::string Scenario;
  std::string Source;
  std::string Module;
  std::string Setup; // how the platform got to ready-to-lock
  MemoryMap Map;
  std::vector<SweepEdge> Edges;
  std::vector<SweepPoint> Points; // edges first, then random values
  std::map<std::string, size_t> Skipped;
  std::vector<std::string> Mismatches;
  bool LinesCompared = false;
  std::string LinesNote;
  size_t Random = 0;
  uint64_t Seed = 0;
  double Seconds = 0;

  size_t Count(SweepVerdict V) const;
};

// The widest reach either side of an edge.
constexpr int kSweepReach = 64;

// False, with Error, when the scenario cannot be set up.
bool RunSweep(const Scenario &S, const SweepOptions &Options, SweepReport &Report, std::string &Error);

std::string SweepText(const SweepReport &Report);
nlohmann::ordered_json SweepJson(const SweepReport &Report);
std::string SweepSvg(const SweepReport &Report);

// Marks each request block of the map with the module's own verdict once
// ready-to-lock has come: the module is loaded on the scenario's platform
// and SMI 0xE0 raised with each block's EBX; the reason is the refusal line
// it printed. A block this machine cannot hand over keeps the model's
// verdict, and says so. False, with Error, when the module cannot run.
bool MarkModuleVerdicts(const Scenario &S, const ModuleChoice &Module, MemoryMap &Map, std::string &Error);

} // namespace emu::tool
