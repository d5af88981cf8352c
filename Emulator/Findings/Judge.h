// Every class of finding, every event: the one judge that run, map, sweep,
// faults and the fuzz targets ask. It reads only what the player recorded
// (Record/) and the scenario's platform, so two reports of one run agree.
#pragma once

#include "Findings/Finding.h"
#include "Record/RunResult.h"
#include "Record/Scenario.h"

#include <vector>

namespace emu::tool {

// The findings of event I (from 0) of R; the events before it are its history.
std::vector<Finding> JudgeEvent(const Scenario &S, const RunResult &R, size_t I);

// The findings on what the whole run left (pool, console, variables, board).
std::vector<Finding> JudgeEnd(const Scenario &S, const RunResult &R);

// Every finding of the run, events in order and then the run's own: what
// R.Findings holds once a scenario has been played.
std::vector<Finding> JudgeRun(const Scenario &S, const RunResult &R);

} // namespace emu::tool
