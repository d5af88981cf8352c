// The pieces of the rules that more than one of them uses: what an SMI 0xE0
// must show, decided from what the platform answered the handler.
#pragma once

#include "Findings/Finding.h"
#include "Record/RunResult.h"
#include "Record/Scenario.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emu::tool {

// A rule's finding: no address, the rule's words only.
inline Finding RuleFinding(std::string Class, size_t Event, std::string Text) {
  Finding F;
  F.Class = std::move(Class);
  F.Event = Event;
  F.Text = std::move(Text);
  return F;
}

enum class SmiBlock { Untouched, Back, Failed, Stored };

struct SmiWant {
  std::string Path; // the outcome table's row, as a report names it
  uint64_t Status = 0;
  SmiBlock Block = SmiBlock::Untouched;
  bool End = false;       // the "End" line prints
  bool Refused = false;   // the buffer check refuses the block
  bool StoreLine = false; // the failed store prints its line
  uint64_t StoreStatus = 0;
  uint32_t Value = 0; // the value a store writes
};

// Nothing when the event is not an SMI 0xE0 the handler answered alone, or
// when what decides it was not recorded.
std::optional<SmiWant> WantForSmi(const PlatformConfig &P, const EventResult &E);

// The console's programming, its lines on each UART, and the board's
// programming as the device notes record it.
void ConsoleRules(const Scenario &S, const RunResult &R, std::vector<Finding> &Out);

} // namespace emu::tool
