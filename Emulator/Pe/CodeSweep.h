// The image's code as the processor would read it from the start of each
// executable section: one linear sweep, decoded with Zydis, shared by the
// image rules and whatever else must know the instructions (patch points).
//
// The compiler puts its jump tables in .text right after the function that
// uses them; a plain sweep would decode them as instructions. A table is
// recognised by the RIP-relative lea that addresses it and by its entries:
// 32-bit offsets from its start, each to an instruction already swept. The
// sweep steps over it. Any other byte that starts no instruction is reported
// as such and the sweep goes on at the next byte.
#pragma once

#include "Pe/PeImage.h"

#include <Zydis/Zydis.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace emu {

struct SweptCode {
  uint32_t Rva = 0;
  const PeSection *Section = nullptr;
  // Null where the bytes at Rva start no instruction.
  const ZydisDecodedInstruction *Instruction = nullptr;
  // Every operand, hidden ones included (Instruction->operand_count).
  const ZydisDecodedOperand *Operands = nullptr;
  // The instruction's bytes, or the rest of the section where none decodes.
  std::string_view Bytes;
};

void SweepCode(const PeImage &Image, const std::function<void(const SweptCode &)> &Visit);

} // namespace emu
