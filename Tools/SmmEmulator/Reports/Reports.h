// The two forms of a run's report: text for a person at a terminal, one JSON
// document for scripts and CI. Both carry the same facts.
#pragma once

#include "Record/RunResult.h"

#include <nlohmann/json.hpp>

#include <string>

namespace emu::tool {

// Each --json document carries "formatVersion": a script reading one knows
// which schema in docs/ it follows. Raised when a key changes meaning or
// goes; new keys keep the number.
inline constexpr int kReportFormatVersion = 2;
// The scenario files this tool reads (docs/scenario-format.md).
inline constexpr int kScenarioFormatVersion = 1;

std::string TextReport(const RunResult &Result);

// The report's one line naming the module that ran ("  module: ...").
std::string ModuleLine(const RunResult &Result);
// A text report without that line: what the host build and the image must
// agree on.
std::string WithoutModuleLine(const std::string &Report);

nlohmann::ordered_json JsonReport(const RunResult &Result);

// The judge's findings as every --json document lists them: class, event
// (0 for the run as a whole), text, and where an access class says where.
nlohmann::ordered_json FindingsJson(const std::vector<Finding> &Findings);

} // namespace emu::tool
