// The scenario `run` plays when given no file: the whole system at work.
#pragma once

namespace emu::tool {

constexpr const char *kDefaultScenarioSource = "<built-in default>";

const char *DefaultScenarioText();

} // namespace emu::tool
