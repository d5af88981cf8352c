#include "Image/InstructionDecoder.h"

#include "Image/ZydisRegisters.h"

#include <Zydis/Zydis.h>

namespace emu {

bool IsGpr(ZydisRegister R) {
  switch (ZydisRegisterGetClass(R)) {
  case ZYDIS_REGCLASS_GPR8:
  case ZYDIS_REGCLASS_GPR16:
  case ZYDIS_REGCLASS_GPR32:
  case ZYDIS_REGCLASS_GPR64: return true;
  default: return false;
  }
}

bool IsHighByte(ZydisRegister R) {
  return R == ZYDIS_REGISTER_AH || R == ZYDIS_REGISTER_CH || R == ZYDIS_REGISTER_DH || R == ZYDIS_REGISTER_BH;
}

// 0-15 in encoding order, or -1 for none; with HighByte, ah-bh are 4-7.
int GprNumber(ZydisRegister R) {
  if (R == ZYDIS_REGISTER_NONE || !IsGpr(R)) {
    return -1;
  }
  int Id = ZydisRegisterGetId(ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, R));
  return IsHighByte(R) ? Id + 4 : Id;
}

namespace {

using Op = DecodedInstruction::Op;

// The longest instruction the x86 architecture allows.
constexpr size_t kMaxLength = 15;

uint8_t Bytes(ZyanU16 Bits) { return uint8_t(Bits / 8); }

bool IsWidth(uint8_t Width) { return Width == 1 || Width == 2 || Width == 4 || Width == 8; }

void TakeMemory(const ZydisDecodedOperandMem &M, DecodedInstruction &D) {
  // In 64-bit mode cs, ds, es and ss have base 0 and are ignored; only fs
  // and gs add a base (the thread's, read when the address is needed).
  if (M.segment == ZYDIS_REGISTER_FS) {
    D.Seg = DecodedInstruction::Segment::Fs;
  } else if (M.segment == ZYDIS_REGISTER_GS) {
    D.Seg = DecodedInstruction::Segment::Gs;
  }
  D.RipRelative = M.base == ZYDIS_REGISTER_RIP || M.base == ZYDIS_REGISTER_EIP;
  D.Base = D.RipRelative ? -1 : GprNumber(M.base);
  D.Index = GprNumber(M.index);
  D.Scale = M.scale == 0 ? 1 : M.scale;
  D.Displacement = M.disp.has_displacement ? M.disp.value : 0;
}

bool DecodeString(const ZydisDecodedInstruction &I, DecodedInstruction &D) {
  using S = DecodedInstruction::StringOp;
  switch (I.mnemonic) {
  case ZYDIS_MNEMONIC_MOVSB:
  case ZYDIS_MNEMONIC_MOVSW:
  case ZYDIS_MNEMONIC_MOVSD:
  case ZYDIS_MNEMONIC_MOVSQ: D.String = S::Movs; break;
  case ZYDIS_MNEMONIC_STOSB:
  case ZYDIS_MNEMONIC_STOSW:
  case ZYDIS_MNEMONIC_STOSD:
  case ZYDIS_MNEMONIC_STOSQ: D.String = S::Stos; break;
  case ZYDIS_MNEMONIC_LODSB:
  case ZYDIS_MNEMONIC_LODSW:
  case ZYDIS_MNEMONIC_LODSD:
  case ZYDIS_MNEMONIC_LODSQ: D.String = S::Lods; break;
  case ZYDIS_MNEMONIC_CMPSB:
  case ZYDIS_MNEMONIC_CMPSW:
  case ZYDIS_MNEMONIC_CMPSD:
  case ZYDIS_MNEMONIC_CMPSQ: D.String = S::Cmps; break;
  case ZYDIS_MNEMONIC_SCASB:
  case ZYDIS_MNEMONIC_SCASW:
  case ZYDIS_MNEMONIC_SCASD:
  case ZYDIS_MNEMONIC_SCASQ: D.String = S::Scas; break;
  default: return false;
  }
  bool Compares = D.String == S::Cmps || D.String == S::Scas;
  // repne is architectural on the compares alone; elsewhere leave it to the guard.
  if ((I.attributes & ZYDIS_ATTRIB_HAS_REPNE) != 0 && !Compares) {
    return false;
  }
  D.Repeat = (I.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0;
  D.Width = Bytes(I.operand_width);
  D.What = D.String == S::Lods || Compares ? Op::Load : Op::Store;
  D.AlsoLoads = D.String == S::Movs || D.String == S::Cmps;
  D.Register = D.String == S::Movs || D.String == S::Cmps ? -1 : 0;
  D.DestinationWidth = D.String == S::Lods ? D.Width : 0;
  D.Base = D.String == S::Lods ? 6 : 7;
  return true;
}

// The hint NOPs and prefetches name memory and never reach it: no access to
// log or trap (a prefetch of an unmapped page does not fault).
bool IsHint(const ZydisDecodedInstruction &I) {
  return I.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY && I.opcode_map == ZYDIS_OPCODE_MAP_0F &&
         (I.opcode == 0x0D || (I.opcode >= 0x18 && I.opcode <= 0x1F));
}

// call, jmp, push and pop through memory also reach the stack (call and
// push store the return address or value, pop loads it): a hidden operand
// this decoder does not give.
bool IsStackForm(ZydisMnemonic M) { return M == ZYDIS_MNEMONIC_CALL || M == ZYDIS_MNEMONIC_PUSH || M == ZYDIS_MNEMONIC_POP; }

bool DecodePort(const ZydisDecodedInstruction &I, const ZydisDecodedOperand *Ops, DecodedInstruction &D) {
  D.What = I.mnemonic == ZYDIS_MNEMONIC_IN ? Op::In : Op::Out;
  // in and out list port and data in opposite orders, so operands are told apart by kind. DX is
  // tested before other registers, or it would be taken for the data and give a width of 2.
  for (unsigned K = 0; K < I.operand_count_visible; ++K) {
    const ZydisDecodedOperand &O = Ops[K];
    if (O.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
      D.PortImmediate = uint8_t(O.imm.value.u);
    } else if (O.type == ZYDIS_OPERAND_TYPE_REGISTER && O.reg.value == ZYDIS_REGISTER_DX) {
      D.PortInDx = true;
    } else if (O.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      // al, ax or eax: with 66 and REX.W together, REX.W wins and the width is 32 bits.
      D.Width = Bytes(O.size);
    }
  }
  // Width is still 0 if no data register was seen, and that is refused too.
  return IsWidth(D.Width) && D.Width <= 4;
}

// Moves that touch no flags and compute nothing beyond widening the value, so the decoded fields
// are enough to carry them out.
bool IsPlainMove(ZydisMnemonic M) {
  switch (M) {
  case ZYDIS_MNEMONIC_MOV:
  case ZYDIS_MNEMONIC_MOVZX:
  case ZYDIS_MNEMONIC_MOVSX:
  case ZYDIS_MNEMONIC_MOVSXD:
  case ZYDIS_MNEMONIC_MOVNTI: return true;
  default: return false;
  }
}

// With a register offset these can leave the named operand: bt dword [m], eax with eax = 40 tests
// bit 8 of the dword at m + 4.
bool IsBitTest(ZydisMnemonic M) {
  return M == ZYDIS_MNEMONIC_BT || M == ZYDIS_MNEMONIC_BTS || M == ZYDIS_MNEMONIC_BTR || M == ZYDIS_MNEMONIC_BTC;
}

// An integer instruction with one memory operand.
bool DecodeMemory(const ZydisDecodedInstruction &I, const ZydisDecodedOperand *Ops, DecodedInstruction &D) {
  if ((I.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) != 0 || I.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW) {
    return false;
  }
  const ZydisDecodedOperand *Memory = nullptr;
  const ZydisDecodedOperand *Value = nullptr; // the register or immediate beside it
  int Immediates = 0;
  for (unsigned K = 0; K < I.operand_count; ++K) {
    const ZydisDecodedOperand &O = Ops[K];
    switch (O.type) {
    case ZYDIS_OPERAND_TYPE_MEMORY:
      if (O.mem.type == ZYDIS_MEMOP_TYPE_AGEN) {
        continue; // lea: an address, no access
      }
      if (O.visibility == ZYDIS_OPERAND_VISIBILITY_HIDDEN && IsStackForm(I.mnemonic)) {
        continue; // the stack slot
      }
      // xlat touches memory the operand does not name.
      if (O.mem.type != ZYDIS_MEMOP_TYPE_MEM || Memory != nullptr || O.visibility != ZYDIS_OPERAND_VISIBILITY_EXPLICIT) {
        return false;
      }
      Memory = &O;
      break;
    case ZYDIS_OPERAND_TYPE_REGISTER: {
      ZydisRegisterClass Class = ZydisRegisterGetClass(O.reg.value);
      if (Class == ZYDIS_REGCLASS_FLAGS || Class == ZYDIS_REGCLASS_IP) {
        continue;
      }
      if (!IsGpr(O.reg.value)) {
        return false; // x87, MMX, vector, mask, segment, control state
      }
      if (O.visibility != ZYDIS_OPERAND_VISIBILITY_HIDDEN && Value == nullptr) {
        Value = &O;
      }
      break;
    }
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
      ++Immediates;
      if (Value == nullptr) {
        Value = &O;
      }
      break;
    default: return false;
    }
  }
  // pop [rsp+d] addresses its operand with RSP after the pop.
  if (Memory == nullptr || (I.mnemonic == ZYDIS_MNEMONIC_POP && Memory->mem.base == ZYDIS_REGISTER_RSP)) {
    return false;
  }
  D.Width = Bytes(Memory->size);
  bool Reads = (Memory->actions & ZYDIS_OPERAND_ACTION_MASK_READ) != 0;
  bool Writes = (Memory->actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
  // A register bit offset reaches beyond the operand.
  bool FarBit = IsBitTest(I.mnemonic) && Value != nullptr && Value->type == ZYDIS_OPERAND_TYPE_REGISTER;
  if (!IsWidth(D.Width) || (!Reads && !Writes) || FarBit) {
    return false;
  }
  TakeMemory(Memory->mem, D);
  D.AddressWidth = Bytes(I.address_width);
  D.What = Writes ? Op::Store : Op::Load;
  D.AlsoLoads = Writes && Reads;
  if (Value != nullptr && Value->type == ZYDIS_OPERAND_TYPE_REGISTER) {
    D.Register = GprNumber(Value->reg.value);
    D.HighByte = IsHighByte(Value->reg.value);
    if (D.What == Op::Load) {
      D.DestinationWidth = Bytes(Value->size);
    }
  }
  bool Plain = IsPlainMove(I.mnemonic) && !D.AlsoLoads;
  if (D.What == Op::Store && Value != nullptr && Value->type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
    D.Immediate = uint32_t(Value->imm.value.u & (D.Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * D.Width)) - 1));
    Plain = Plain && Immediates == 1;
  } else {
    Plain = Plain && Value != nullptr && Value->type == ZYDIS_OPERAND_TYPE_REGISTER;
  }
  D.Plain = Plain;
  D.SignExtends = Plain && (I.mnemonic == ZYDIS_MNEMONIC_MOVSX || I.mnemonic == ZYDIS_MNEMONIC_MOVSXD);
  return true;
}

} // namespace

bool DecoderPresent() { return true; }

bool DecodeFull(const uint8_t *Code, size_t Available, ZydisDecodedInstruction &I, ZydisDecodedOperand *Ops) {
  ZydisDecoder Decoder;
  ZydisDecoderInit(&Decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder, Code, Available < kMaxLength ? Available : kMaxLength, &I, Ops));
}

DecodedInstruction DecodeInstruction(const uint8_t *Code, size_t Available) {
  ZydisDecodedInstruction I;
  ZydisDecodedOperand Ops[ZYDIS_MAX_OPERAND_COUNT];
  DecodedInstruction D;
  if (!DecodeFull(Code, Available, I, Ops)) {
    return DecodedInstruction();
  }
  if (IsHint(I)) {
    return DecodedInstruction();
  }
  bool Known = true;
  switch (I.mnemonic) {
  case ZYDIS_MNEMONIC_IN:
  case ZYDIS_MNEMONIC_OUT: Known = DecodePort(I, Ops, D); break;
  case ZYDIS_MNEMONIC_CLI: D.What = Op::Cli; break;
  case ZYDIS_MNEMONIC_STI: D.What = Op::Sti; break;
  case ZYDIS_MNEMONIC_CPUID: D.What = Op::Cpuid; break;
  case ZYDIS_MNEMONIC_INT3: D.What = Op::Int3; break;
  default: Known = DecodeString(I, D) || (D.String == DecodedInstruction::StringOp::None && DecodeMemory(I, Ops, D));
  }
  if (!Known) {
    return DecodedInstruction();
  }
  if (D.String != DecodedInstruction::StringOp::None) {
    // Its operands are implicit: only an fs or gs override of the element
    // at RSI counts (es:RDI takes none).
    for (unsigned K = 0; K < I.operand_count; ++K) {
      bool AtRsi = Ops[K].type == ZYDIS_OPERAND_TYPE_MEMORY && (Ops[K].mem.base == ZYDIS_REGISTER_RSI || Ops[K].mem.base == ZYDIS_REGISTER_ESI);
      if (AtRsi) {
        DecodedInstruction Source;
        TakeMemory(Ops[K].mem, Source);
        D.Seg = Source.Seg;
      }
    }
    D.AddressWidth = Bytes(I.address_width);
  }
  D.Length = I.length;
  return D;
}

} // namespace emu
