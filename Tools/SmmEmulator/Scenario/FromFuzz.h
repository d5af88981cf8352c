// A fuzz input as a scenario: the platform the target runs it on and the
// events it plays, with the request block's bytes, so that the emulator
// replays the same outcome and a person can read what the input does. The
// input is decoded by the target's own decoder (Fuzz/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu::tool {

// The targets that convert: FuzzSwSmi, FuzzPlatformTables, FuzzBufferCheck and
// FuzzScenario.
std::vector<std::string> ConvertibleFuzzTargets();

// The scenario as JSON text. False, with Error saying why, for another
// target or an input the target rejects before it runs anything.
bool ScenarioFromFuzzInput(const std::string &Target, const std::vector<uint8_t> &Input, const std::string &InputName, std::string &Json,
                           std::string &Error);

} // namespace emu::tool
