// The decoder as the trap code uses it, and the general registers as it
// numbers them; for the files built with the decoder only.
#pragma once

#include <Zydis/Zydis.h>

#include <cstddef>
#include <cstdint>

namespace emu {

bool IsGpr(ZydisRegister R);
bool IsHighByte(ZydisRegister R);
// 0-15 in encoding order, or -1 for none; with HighByte, ah-bh are 4-7.
int GprNumber(ZydisRegister R);

// One 64-bit instruction from at most Available bytes (15 at most are read).
bool DecodeFull(const uint8_t *Code, size_t Available, ZydisDecodedInstruction &I, ZydisDecodedOperand *Ops);

} // namespace emu
