#include "Pe/ExtendedState.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace emu {

namespace {

// The register classes that live outside the general registers and are not
// in SMRAM's save state. Segment, control, debug and flags registers are
// saved (or are the processor's own business) and stay allowed.
std::optional<const char *> ClassState(ZydisRegisterClass Class) {
  switch (Class) {
  case ZYDIS_REGCLASS_X87: return "x87";
  case ZYDIS_REGCLASS_MMX: return "MMX";
  case ZYDIS_REGCLASS_XMM: return "SSE";
  case ZYDIS_REGCLASS_YMM: return "AVX";
  case ZYDIS_REGCLASS_ZMM: return "AVX-512";
  case ZYDIS_REGCLASS_MASK: return "AVX-512 mask";
  case ZYDIS_REGCLASS_TMM: return "AMX";
  case ZYDIS_REGCLASS_BOUND: return "MPX";
  default: return std::nullopt;
  }
}

// Registers Zydis puts in no class: the x87 control words, MXCSR and the
// other XSAVE-managed ones.
std::optional<const char *> RegisterState(ZydisRegister Reg) {
  switch (Reg) {
  case ZYDIS_REGISTER_X87CONTROL:
  case ZYDIS_REGISTER_X87STATUS:
  case ZYDIS_REGISTER_X87TAG: return "x87";
  case ZYDIS_REGISTER_MXCSR: return "MXCSR";
  case ZYDIS_REGISTER_XCR0: return "XSAVE";
  case ZYDIS_REGISTER_PKRU: return "PKRU";
  case ZYDIS_REGISTER_BNDCFG:
  case ZYDIS_REGISTER_BNDSTATUS: return "MPX";
  default: return ClassState(ZydisRegisterGetClass(Reg));
  }
}

// Extensions whose every instruction works on such state, for those that
// name no register operand at all (fwait, emms, femms, vzeroupper,
// tilerelease). SSE and SSE2 are not here: they also hold fences, prefetches
// and movnti, which use general registers only; their vector instructions
// show in their operands.
std::optional<const char *> ExtensionState(ZydisISAExt Ext) {
  switch (Ext) {
  case ZYDIS_ISA_EXT_X87: return "x87";
  case ZYDIS_ISA_EXT_MMX:
  case ZYDIS_ISA_EXT_AMD3DNOW: return "MMX";
  case ZYDIS_ISA_EXT_AVX:
  case ZYDIS_ISA_EXT_AVX2:
  case ZYDIS_ISA_EXT_AVX2GATHER:
  case ZYDIS_ISA_EXT_FMA:
  case ZYDIS_ISA_EXT_FMA4:
  case ZYDIS_ISA_EXT_F16C:
  case ZYDIS_ISA_EXT_XOP: return "AVX";
  case ZYDIS_ISA_EXT_AVX512EVEX:
  case ZYDIS_ISA_EXT_AVX512VEX: return "AVX-512";
  case ZYDIS_ISA_EXT_AMX_BF16:
  case ZYDIS_ISA_EXT_AMX_INT8:
  case ZYDIS_ISA_EXT_AMX_TILE: return "AMX";
  case ZYDIS_ISA_EXT_XSAVE:
  case ZYDIS_ISA_EXT_XSAVEC:
  case ZYDIS_ISA_EXT_XSAVEOPT:
  case ZYDIS_ISA_EXT_XSAVES: return "XSAVE";
  default: return std::nullopt;
  }
}

// fxsave/fxrstor name only their memory image; ldmxcsr/stmxcsr are in SSE.
std::optional<const char *> SetState(ZydisISASet Set) {
  switch (Set) {
  case ZYDIS_ISA_SET_FXSAVE:
  case ZYDIS_ISA_SET_FXSAVE64: return "FXSAVE";
  case ZYDIS_ISA_SET_SSEMXCSR: return "MXCSR";
  case ZYDIS_ISA_SET_SSE3X87: return "x87";
  default: return std::nullopt;
  }
}

std::optional<const char *> StateTouched(const ZydisDecodedInstruction &In, const ZydisDecodedOperand *Operands) {
  // Hidden operands count: fld1 names st0 and the status word only there.
  for (unsigned I = 0; I < In.operand_count; ++I) {
    const ZydisDecodedOperand &Op = Operands[I];
    if (Op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      if (std::optional<const char *> State = RegisterState(Op.reg.value)) {
        return State;
      }
    }
  }
  if (std::optional<const char *> State = SetState(In.meta.isa_set)) {
    return State;
  }
  return ExtensionState(In.meta.isa_ext);
}

std::string ByteText(const uint8_t *At, size_t Length) {
  std::string Text;
  char Byte[4];
  for (size_t I = 0; I < Length; ++I) {
    std::snprintf(Byte, sizeof Byte, "%s%02X", I == 0 ? "" : " ", At[I]);
    Text += Byte;
  }
  return Text;
}

// Where a RIP-relative lea points into the section being swept: a function
// whose address is taken, or a jump table the compiler put after its code.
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

} // namespace

std::vector<StateUse> FindExtendedStateUses(const PeImage &Image) {
  ZydisDecoder Decoder;
  ZydisFormatter Formatter;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&Decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)) ||
      !ZYAN_SUCCESS(ZydisFormatterInit(&Formatter, ZYDIS_FORMATTER_STYLE_INTEL)) ||
      // fstp [rax] could store 4, 8 or 10 bytes: say which.
      !ZYAN_SUCCESS(ZydisFormatterSetProperty(&Formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE))) {
    return {{0, "", "the decoder did not start", "undecodable"}};
  }
  std::vector<StateUse> Uses;
  for (const PeSection &S : Image.Sections) {
    if (!S.Executable()) {
      continue;
    }
    // Past the raw data the section is zero-filled, which is no code.
    const uint32_t Length = std::min(S.RawSize, S.Span());
    const std::string_view Code = Image.BytesAt(S.VirtualAddress, Length);
    const auto *Base = reinterpret_cast<const uint8_t *>(Code.data());
    // Offsets where an instruction was decoded, and where a lea points.
    std::vector<bool> Starts(Code.size(), false);
    std::vector<bool> Leas(Code.size(), false);
    size_t At = 0;
    while (At < Code.size()) {
      // A jump table: 32-bit offsets from its own start, each to an
      // instruction already swept (the compiler puts the table after the
      // code it jumps into). A function whose address is taken fails the
      // first entry and is decoded.
      if (Leas[At]) {
        size_t Entry = At;
        while (Entry + 4 <= Code.size() && (Entry == At || !Leas[Entry])) {
          const int64_t Target = static_cast<int64_t>(At) + I32(Base + Entry);
          if (Target < 0 || Target >= static_cast<int64_t>(At) || !Starts[static_cast<size_t>(Target)]) {
            break;
          }
          Entry += 4;
        }
        if (Entry != At) {
          At = Entry;
          continue;
        }
      }
      ZydisDecodedInstruction In;
      ZydisDecodedOperand Operands[ZYDIS_MAX_OPERAND_COUNT];
      const uint32_t Rva = S.VirtualAddress + static_cast<uint32_t>(At);
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder, Base + At, Code.size() - At, &In, Operands))) {
        Uses.push_back({Rva, S.Name, ByteText(Base + At, std::min<size_t>(4, Code.size() - At)), "undecodable"});
        ++At;
        continue;
      }
      Starts[At] = true;
      if (std::optional<uint32_t> Target = LeaTarget(In, Operands, Rva);
          Target && *Target >= S.VirtualAddress && *Target - S.VirtualAddress < Code.size()) {
        Leas[*Target - S.VirtualAddress] = true;
      }
      if (std::optional<const char *> State = StateTouched(In, Operands)) {
        char Text[256];
        if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&Formatter, &In, Operands, In.operand_count_visible, Text, sizeof Text,
                                                          ZYDIS_RUNTIME_ADDRESS_NONE, nullptr))) {
          std::snprintf(Text, sizeof Text, "%s", ZydisMnemonicGetString(In.mnemonic));
        }
        Uses.push_back({Rva, S.Name, Text, *State});
      }
      At += In.length;
    }
  }
  return Uses;
}

} // namespace emu
