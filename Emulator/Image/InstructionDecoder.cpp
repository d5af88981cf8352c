#include "Image/InstructionDecoder.h"

namespace emu {

namespace {

constexpr size_t kMaxLength = 15;

class Bytes {
public:
  Bytes(const uint8_t *Code, size_t Available) : mCode(Code), mAvailable(Available < kMaxLength ? Available : kMaxLength) {}
  bool Have(size_t Count) const { return mAt + Count <= mAvailable; }
  uint8_t Next() { return mCode[mAt++]; }
  uint8_t Peek() const { return mCode[mAt]; }
  uint32_t Little(unsigned Count) {
    uint32_t Value = 0;
    for (unsigned I = 0; I < Count; ++I) {
      Value |= uint32_t(mCode[mAt++]) << (8 * I);
    }
    return Value;
  }
  size_t At() const { return mAt; }

private:
  const uint8_t *mCode;
  size_t mAvailable;
  size_t mAt = 0;
};

// ModRM (and SIB and displacement) of a memory operand; false for a
// register operand or when the bytes run out.
bool MemoryOperand(Bytes &B, uint8_t Rex, DecodedInstruction &D, int &RegField) {
  if (!B.Have(1)) {
    return false;
  }
  uint8_t ModRm = B.Next();
  unsigned Mod = ModRm >> 6;
  unsigned Rm = ModRm & 7;
  RegField = int(((ModRm >> 3) & 7) | ((Rex & 4) << 1));
  if (Mod == 3) {
    return false;
  }
  if (Rm == 4) {
    if (!B.Have(1)) {
      return false;
    }
    uint8_t Sib = B.Next();
    unsigned Index = ((Sib >> 3) & 7) | ((Rex & 2) << 2);
    unsigned Base = Sib & 7;
    D.Scale = uint8_t(1u << (Sib >> 6));
    D.Index = Index == 4 ? -1 : int(Index);
    if (Base == 5 && Mod == 0) {
      D.Base = -1;
      if (!B.Have(4)) {
        return false;
      }
      D.Displacement = int32_t(B.Little(4));
      return true;
    }
    D.Base = int(Base | ((Rex & 1) << 3));
  } else if (Rm == 5 && Mod == 0) {
    if (!B.Have(4)) {
      return false;
    }
    D.RipRelative = true;
    D.Displacement = int32_t(B.Little(4));
    return true;
  } else {
    D.Base = int(Rm | ((Rex & 1) << 3));
  }
  if (Mod == 1) {
    if (!B.Have(1)) {
      return false;
    }
    D.Displacement = int8_t(B.Next());
  } else if (Mod == 2) {
    if (!B.Have(4)) {
      return false;
    }
    D.Displacement = int32_t(B.Little(4));
  }
  return true;
}

} // namespace

DecodedInstruction DecodeInstruction(const uint8_t *Code, size_t Available) {
  using Op = DecodedInstruction::Op;
  DecodedInstruction D;
  DecodedInstruction None;
  Bytes B(Code, Available);
  bool OperandSize = false;
  uint8_t Rex = 0;
  // Legacy prefixes, then at most one REX right before the opcode.
  while (B.Have(1)) {
    uint8_t P = B.Peek();
    if (P == 0x66) {
      OperandSize = true;
    } else if (P == 0x2E || P == 0x3E || P == 0x26 || P == 0x36) {
      // Segment prefixes that 64-bit mode ignores.
    } else {
      break;
    }
    B.Next();
  }
  if (B.Have(1) && (B.Peek() & 0xF0) == 0x40) {
    Rex = B.Next();
  }
  if (!B.Have(1)) {
    return None;
  }
  bool Wide = (Rex & 8) != 0;
  uint8_t Word = OperandSize ? 2 : 4;
  uint8_t Opcode = B.Next();
  int RegField = 0;
  switch (Opcode) {
  case 0xE4:
  case 0xE5:
  case 0xE6:
  case 0xE7:
    if (!B.Have(1)) {
      return None;
    }
    D.What = Opcode < 0xE6 ? Op::In : Op::Out;
    D.Width = (Opcode & 1) != 0 ? Word : 1;
    D.PortImmediate = B.Next();
    break;
  case 0xEC:
  case 0xED:
  case 0xEE:
  case 0xEF:
    D.What = Opcode < 0xEE ? Op::In : Op::Out;
    D.Width = (Opcode & 1) != 0 ? Word : 1;
    D.PortInDx = true;
    break;
  case 0xFA: D.What = Op::Cli; break;
  case 0xFB: D.What = Op::Sti; break;
  case 0x8A:
  case 0x8B:
  case 0x88:
  case 0x89:
    if (!MemoryOperand(B, Rex, D, RegField)) {
      return None;
    }
    D.What = Opcode <= 0x89 ? Op::Store : Op::Load;
    D.Width = (Opcode & 1) == 0 ? 1 : Wide ? 8 : Word;
    D.Register = RegField;
    D.HighByte = D.Width == 1 && Rex == 0 && RegField >= 4 && RegField <= 7;
    D.DestinationWidth = D.Width;
    break;
  case 0xC6:
  case 0xC7:
    if (!MemoryOperand(B, Rex, D, RegField) || (RegField & 7) != 0) {
      return None;
    }
    D.What = Op::Store;
    D.Width = Opcode == 0xC6 ? 1 : Wide ? 8 : Word;
    if (!B.Have(D.Width == 8 ? 4 : D.Width)) {
      return None;
    }
    D.Immediate = B.Little(D.Width == 8 ? 4 : D.Width);
    break;
  case 0x0F: {
    if (!B.Have(1)) {
      return None;
    }
    uint8_t Second = B.Next();
    if (Second == 0xA2) {
      D.What = Op::Cpuid;
      break;
    }
    if (Second != 0xB6 && Second != 0xB7) {
      return None;
    }
    if (!MemoryOperand(B, Rex, D, RegField)) {
      return None;
    }
    D.What = Op::Load;
    D.Width = Second == 0xB6 ? 1 : 2;
    D.Register = RegField;
    D.DestinationWidth = Wide ? 8 : Word;
    break;
  }
  default: return None;
  }
  D.Length = uint8_t(B.At());
  return D;
}

namespace {

constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

} // namespace

uint64_t SavedRegister(const ucontext_t *Context, int Number) { return uint64_t(Context->uc_mcontext.gregs[kGreg[Number & 15]]); }

uint64_t OperandAddress(const DecodedInstruction &D, uint64_t Rip, const ucontext_t *Context) {
  uint64_t Address = uint64_t(D.Displacement);
  if (D.RipRelative) {
    Address += Rip + D.Length;
  }
  if (D.Base >= 0) {
    Address += SavedRegister(Context, D.Base);
  }
  if (D.Index >= 0) {
    Address += SavedRegister(Context, D.Index) * D.Scale;
  }
  return Address;
}

uint64_t StoredValue(const DecodedInstruction &D, const ucontext_t *Context) {
  uint64_t Value;
  if (D.Register < 0) {
    Value = D.Width == 8 ? uint64_t(int64_t(int32_t(D.Immediate))) : D.Immediate;
  } else {
    // ah, ch, dh, bh are bits 8-15 of rax, rcx, rdx, rbx.
    Value = D.HighByte ? SavedRegister(Context, D.Register - 4) >> 8 : SavedRegister(Context, D.Register);
  }
  return D.Width == 8 ? Value : Value & ((uint64_t(1) << (8 * D.Width)) - 1);
}

void LoadInto(const DecodedInstruction &D, ucontext_t *Context, uint64_t Value) {
  if (D.Width < 8) {
    Value &= (uint64_t(1) << (8 * D.Width)) - 1;
  }
  greg_t &Slot = Context->uc_mcontext.gregs[kGreg[(D.HighByte ? D.Register - 4 : D.Register) & 15]];
  uint64_t Register = uint64_t(Slot);
  switch (D.DestinationWidth) {
  case 8: Register = Value; break;
  case 4: Register = uint32_t(Value); break;
  case 2: Register = (Register & ~uint64_t(0xFFFF)) | (Value & 0xFFFF); break;
  default: Register = D.HighByte ? (Register & ~uint64_t(0xFF00)) | ((Value & 0xFF) << 8) : (Register & ~uint64_t(0xFF)) | (Value & 0xFF);
  }
  Slot = greg_t(Register);
}

} // namespace emu
