// A scenario back to the JSON the reader takes: what differs from the
// machine's defaults, so that reading the text gives the same platform and
// events. Labels are kept; nothing outside the Scenario value is invented.
#pragma once

#include "Record/Scenario.h"

#include <nlohmann/json.hpp>

#include <string>

namespace emu::tool {

// Indented JSON text, ending in a newline.
std::string ScenarioJsonText(const Scenario &S);

// A GCD or UEFI memory type as the scenario format names it (its number
// where the format has no name).
nlohmann::ordered_json GcdTypeName(uint32_t Type);
nlohmann::ordered_json MemoryTypeName(uint32_t Type);

// The platform's "faults" list as the reader takes it.
nlohmann::ordered_json FaultsJson(const FaultPlan &Plan);

} // namespace emu::tool
