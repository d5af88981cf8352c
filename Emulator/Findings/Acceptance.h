// What the module did with a request block the platform's rules refuse, and
// with the pointers it handed the SMM services. In an SMI whose block the
// rules refuse at that moment (EventResult::Model), any read of the block,
// any store into it and a Success answer are each a finding: a handler
// without a buffer check shows in a plain run. A pointer the module hands a
// service that lies outside SMRAM during an SMI is one too.
#pragma once

#include "Findings/Finding.h"
#include "Record/RunResult.h"
#include "Record/Scenario.h"

#include <vector>

namespace emu::tool {

// The findings of event I (from 0) of R.
std::vector<Finding> AcceptanceEvent(const Scenario &S, const RunResult &R, size_t I);

} // namespace emu::tool
