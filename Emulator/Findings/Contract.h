// What the driver must show at each event, written once as rules from the
// platform the scenario describes: statuses, the request block, the
// variable, the service's *Result, the load status of the failure tables,
// the console's programming and the decode and Super I/O programming. The
// rules follow the driver as this project mends it (docs/fail-closed.md).
#pragma once

#include "Findings/Finding.h"
#include "Record/RunResult.h"
#include "Record/Scenario.h"

#include <optional>
#include <string>
#include <vector>

namespace emu::tool {

// The rules' findings for event I (from 0) of R, the events before it
// being its history.
std::vector<Finding> ContractEvent(const Scenario &S, const RunResult &R, size_t I);

// The rules' findings on what the run left: variables, console, board.
std::vector<Finding> ContractEnd(const Scenario &S, const RunResult &R);

// The load status the failure tables give for the service calls a load
// made, with the path that decides it; nothing when the entry never got as
// far as its installation.
std::optional<uint64_t> LoadStatusWanted(const std::vector<CallResult> &Calls, std::string *Path = nullptr);

} // namespace emu::tool
