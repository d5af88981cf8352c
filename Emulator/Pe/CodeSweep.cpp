#include "Pe/CodeSweep.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace emu {

namespace {

// Where a RIP-relative lea points: a function whose address is taken, or a
// jump table.
std::optional<uint32_t> LeaTarget(const ZydisDecodedInstruction &In, const ZydisDecodedOperand *Operands, uint64_t Rva) {
  if (In.mnemonic != ZYDIS_MNEMONIC_LEA || In.operand_count < 2 || Operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY ||
      Operands[1].mem.base != ZYDIS_REGISTER_RIP) {
    return std::nullopt;
  }
  const int64_t Target = static_cast<int64_t>(Rva + In.length) + Operands[1].mem.disp.value;
  if (Target < 0 || Target > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(Target);
}

int32_t I32(const uint8_t *At) {
  return static_cast<int32_t>(uint32_t(At[0]) | uint32_t(At[1]) << 8 | uint32_t(At[2]) << 16 | uint32_t(At[3]) << 24);
}

// The end of the jump table at At, or At when none starts there. A function
// whose address is taken fails its first entry and is decoded.
size_t TableEnd(const uint8_t *Base, size_t Size, size_t At, const std::vector<bool> &Starts, const std::vector<bool> &Leas) {
  size_t Entry = At;
  while (Entry + 4 <= Size && (Entry == At || !Leas[Entry])) {
    const int64_t Target = static_cast<int64_t>(At) + I32(Base + Entry);
    if (Target < 0 || Target >= static_cast<int64_t>(At) || !Starts[static_cast<size_t>(Target)]) {
      break;
    }
    Entry += 4;
  }
  return Entry;
}

} // namespace

void SweepCode(const PeImage &Image, const std::function<void(const SweptCode &)> &Visit) {
  ZydisDecoder Decoder;
  // Only fails on arguments that are not these.
  (void)ZydisDecoderInit(&Decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  for (const PeSection &S : Image.Sections) {
    if (!S.Executable()) {
      continue;
    }
    // Past the raw data the section is zero-filled, which is no code.
    const std::string_view Code = Image.BytesAt(S.VirtualAddress, std::min(S.RawSize, S.Span()));
    const auto *Base = reinterpret_cast<const uint8_t *>(Code.data());
    // Offsets where an instruction was decoded, and where a lea points.
    std::vector<bool> Starts(Code.size(), false);
    std::vector<bool> Leas(Code.size(), false);
    size_t At = 0;
    while (At < Code.size()) {
      if (Leas[At]) {
        if (const size_t End = TableEnd(Base, Code.size(), At, Starts, Leas); End != At) {
          At = End;
          continue;
        }
      }
      ZydisDecodedInstruction In;
      ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
      const uint32_t Rva = S.VirtualAddress + static_cast<uint32_t>(At);
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder, Base + At, Code.size() - At, &In, Operands))) {
        Visit({Rva, &S, nullptr, nullptr, Code.substr(At)});
        ++At;
        continue;
      }
      Starts[At] = true;
      if (const std::optional<uint32_t> Target = LeaTarget(In, Operands, Rva);
          Target && *Target >= S.VirtualAddress && *Target - S.VirtualAddress < Code.size()) {
        Leas[*Target - S.VirtualAddress] = true;
      }
      Visit({Rva, &S, &In, Operands, Code.substr(At, In.length)});
      At += In.length;
    }
  }
}

} // namespace emu
