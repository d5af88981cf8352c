// The example scenarios the tool's tests run: the built-in default and every
// file in Scenarios/, by name.
#pragma once

#include "Scenario/DefaultScenario.h"
#include "Scenario/ScenarioParser.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace emu::tool::test {

inline std::vector<std::string> ExampleNames() {
  std::vector<std::string> Names{"(built-in default)"};
  for (const auto &Entry : std::filesystem::directory_iterator(std::string(ZULD_SOURCE_DIR) + "/Scenarios")) {
    if (Entry.path().extension() == ".json") {
      Names.push_back(Entry.path().filename().string());
    }
  }
  std::sort(Names.begin() + 1, Names.end());
  return Names;
}

inline bool LoadExample(const std::string &Name, Scenario &S, ScenarioError &Error) {
  if (Name == "(built-in default)") {
    return ParseScenario(DefaultScenarioText(), kDefaultScenarioSource, S, Error);
  }
  return LoadScenarioFile(std::string(ZULD_SOURCE_DIR) + "/Scenarios/" + Name, S, Error);
}

// A test name from an example's name.
inline std::string ExampleTestName(const std::string &Name) {
  std::string Out;
  for (char C : Name == "(built-in default)" ? std::string("BuiltInDefault") : Name.substr(0, Name.size() - 5)) {
    Out += std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
  }
  return Out;
}

} // namespace emu::tool::test
