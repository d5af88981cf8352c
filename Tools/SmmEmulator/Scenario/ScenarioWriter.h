// A scenario back to the JSON the reader takes: what differs from the
// machine's defaults, so that reading the text gives the same platform and
// events. Labels are kept; nothing outside the Scenario value is invented.
#pragma once

#include "Record/Scenario.h"

#include <string>

namespace emu::tool {

// Indented JSON text, ending in a newline.
std::string ScenarioJsonText(const Scenario &S);

} // namespace emu::tool
