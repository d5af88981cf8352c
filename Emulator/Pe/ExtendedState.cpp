#include "Pe/ExtendedState.h"

#include "Pe/CodeSweep.h"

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

std::string ByteText(std::string_view Bytes) {
  std::string Text;
  char Byte[4];
  for (size_t I = 0; I < Bytes.size(); ++I) {
    std::snprintf(Byte, sizeof Byte, "%s%02X", I == 0 ? "" : " ", static_cast<uint8_t>(Bytes[I]));
    Text += Byte;
  }
  return Text;
}

} // namespace

std::vector<StateUse> FindExtendedStateUses(const PeImage &Image) {
  ZydisFormatter Formatter;
  (void)ZydisFormatterInit(&Formatter, ZYDIS_FORMATTER_STYLE_INTEL);
  // fstp [rax] could store 4, 8 or 10 bytes: say which.
  (void)ZydisFormatterSetProperty(&Formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
  std::vector<StateUse> Uses;
  SweepCode(Image, [&](const SweptCode &C) {
    if (C.Instruction == nullptr) {
      Uses.push_back({C.Rva, C.Section->Name, ByteText(C.Bytes.substr(0, 4)), "undecodable"});
      return;
    }
    if (std::optional<const char *> State = StateTouched(*C.Instruction, C.Operands)) {
      char Text[256];
      if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&Formatter, C.Instruction, C.Operands, C.Instruction->operand_count_visible, Text,
                                                        sizeof Text, ZYDIS_RUNTIME_ADDRESS_NONE, nullptr))) {
        std::snprintf(Text, sizeof Text, "%s", ZydisMnemonicGetString(C.Instruction->mnemonic));
      }
      Uses.push_back({C.Rva, C.Section->Name, Text, *State});
    }
  });
  return Uses;
}

} // namespace emu
