// Reads a scenario from JSON text. A malformed or mistyped scenario gives one
// error naming the file, the place (line:column for a syntax error, a JSON
// pointer for a value of the wrong kind, out of range or unknown) and what
// was expected.
#pragma once

#include "Record/Scenario.h"

#include <string>
#include <string_view>

namespace emu::tool {

struct ScenarioError {
  std::string File;
  // "12:5" for a syntax error, "/platform/smram/0/size" otherwise.
  std::string Where;
  std::string Message;

  std::string ToString() const;
};

// Source names the text in messages (a file name, or "<built-in default>").
// What the scenario leaves out keeps its value in Defaults, the machine's own
// unless a caller gives another.
bool ParseScenario(std::string_view Text, const std::string &Source, Scenario &Out, ScenarioError &Error,
                   const PlatformConfig &Defaults = PlatformConfig{});

bool LoadScenarioFile(const std::string &Path, Scenario &Out, ScenarioError &Error, const PlatformConfig &Defaults = PlatformConfig{});

} // namespace emu::tool
