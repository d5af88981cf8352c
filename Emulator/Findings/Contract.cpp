#include "Findings/Contract.h"

namespace emu::tool {

std::vector<Finding> ContractEvent(const Scenario &, const RunResult &, size_t) { return {}; }

std::vector<Finding> ContractEnd(const Scenario &, const RunResult &) { return {}; }

} // namespace emu::tool
