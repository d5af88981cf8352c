// The independent model of the buffer check as the sweeps ask it: the
// verdict on the 36-byte block at EBX, and the exact refusal line the module
// must print, from Model/BufferRules once it has read what the platform
// delivered.
#pragma once

#include "Findings/ModelAnswer.h"
#include "Model/BufferRules.h"

#include <cstdint>
#include <string>

namespace emu::tool {

ModelAnswer AskModel(const BufferRuleInput &Rules, uint64_t Ebx);
// The same for any buffer, as a handler may ask the check.
ModelAnswer AskModel(const BufferRuleInput &Rules, uint64_t Buffer, uint64_t Length);

} // namespace emu::tool
