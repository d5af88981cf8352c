// Instructions that touch processor state beyond the general registers: x87,
// MMX, SSE/AVX/AVX-512 with the mask registers, MXCSR, the XSAVE and FXSAVE
// families, AMX tiles, MPX bounds and PKRU. SMI entry saves none of it, so
// SMM code that uses any of it corrupts what the interrupted code was doing.
#pragma once

#include "Pe/PeImage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct StateUse {
  uint32_t Rva = 0;
  std::string Section;
  // The instruction as Intel syntax writes it, or the bytes that did not decode.
  std::string Instruction;
  // Which state it touches ("x87", "MMX", "MXCSR", ...), or "undecodable".
  std::string State;
};

// Each instruction of the code sweep that touches such state, and each byte
// that starts no instruction, since code that cannot be read cannot be
// vouched for.
std::vector<StateUse> FindExtendedStateUses(const PeImage &Image);

} // namespace emu
