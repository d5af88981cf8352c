// The image's code carried on past a trap (ImageTraps::RunOn): each
// instruction decoded once per address (the bytes checked again on every
// use, since a watch may patch the code), then carried out on the saved
// registers. Flags come from the host processor doing the same operation
// on the same values, so they are the processor's own, the undefined ones
// included. Anything not known here, or reaching memory that is not known
// to be there, ends the run with RIP at it: the processor then carries it
// out as it would have without the run.
#include "Image/ImageTraps.h"

#include "Image/ImageLoader.h"
#include "Image/MmioTraps.h"
#include "Image/ZydisRegisters.h"
#include "Machine/GuardedCall.h"
#include "Memory/WriteWatch.h"

#include <cstring>
#include <sys/mman.h>

#include <Zydis/Zydis.h>

namespace emu {

namespace {

constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
constexpr uint64_t kPage = 0x1000;
// CF, PF, AF, ZF, SF, OF: what the arithmetic sets.
constexpr uint64_t kStatusFlags = 0x8D5;
constexpr uint64_t kFlagTrap = 0x100;
// A run hands the processor back its code this often, and sooner once the
// hang backstop is due, so that the backstop's tick can land in it.
constexpr unsigned kRunLength = 1u << 16;
constexpr unsigned kBackstopCheck = 1u << 10;

enum class Kind : uint8_t {
  Stop,
  Nop,
  Mov,
  MovZero,
  MovSign,
  Lea,
  Binary, // dst = dst op src, with flags (cmp and test keep dst)
  Unary,  // inc, dec, neg, not
  Jcc,
  Jmp,
  Call,
  Ret,
  Push,
  Pop,
  Cmov,
  Setcc,
  In,
  Out,
  Cli,
  Sti,
};

enum class Alu : uint8_t { Add, Or, Adc, Sbb, And, Sub, Xor, Cmp, Test, Shl, Shr, Sar, Rol, Ror, Inc, Dec, Neg, Not };

struct Operand {
  enum class Type : uint8_t { None, Reg, Mem, Imm };
  Type What = Type::None;
  uint8_t Width = 0; // bytes
  int8_t Reg = -1;   // 0-15; with High, bits 15:8 of 0-3
  bool High = false;
  int8_t Base = -1;
  int8_t Index = -1;
  uint8_t Scale = 1;
  bool RipRelative = false;
  int64_t Value = 0; // displacement, or the immediate (sign-extended)
};

struct Step {
  Kind What = Kind::Stop;
  Alu Op = Alu::Add;
  uint8_t Length = 0;
  uint8_t Condition = 0; // Jcc, Cmov, Setcc: the low nibble of the opcode
  uint16_t PopExtra = 0; // ret imm16
  Operand Dst;
  Operand Src;
};

struct Entry {
  uint64_t Rip = 0;
  uint64_t Bytes[2] = {}; // the instruction's, zero past its length
  uint64_t Masks[2] = {}; // of its length
  Step S;
};

// By RIP, on the thread that runs the code: a loop's instructions decode once.
constexpr size_t kCacheSize = 1024;
thread_local Entry tCache[kCacheSize];

uint8_t ByteWidth(ZyanU16 Bits) { return uint8_t(Bits / 8); }

bool IsWidth(uint8_t Width) { return Width == 1 || Width == 2 || Width == 4 || Width == 8; }

bool TakeOperand(const ZydisDecodedInstruction &I, const ZydisDecodedOperand &O, Operand &Out) {
  Out.Width = ByteWidth(O.size);
  switch (O.type) {
  case ZYDIS_OPERAND_TYPE_REGISTER:
    if (!IsGpr(O.reg.value)) {
      return false;
    }
    Out.What = Operand::Type::Reg;
    Out.High = IsHighByte(O.reg.value);
    Out.Reg = int8_t(Out.High ? GprNumber(O.reg.value) - 4 : GprNumber(O.reg.value));
    return IsWidth(Out.Width);
  case ZYDIS_OPERAND_TYPE_MEMORY: {
    const ZydisDecodedOperandMem &M = O.mem;
    // fs and gs add a base; an address-size prefix wraps: the processor's.
    if (M.segment == ZYDIS_REGISTER_FS || M.segment == ZYDIS_REGISTER_GS || I.address_width != 64) {
      return false;
    }
    Out.What = Operand::Type::Mem;
    Out.RipRelative = M.base == ZYDIS_REGISTER_RIP;
    if (!Out.RipRelative && M.base != ZYDIS_REGISTER_NONE && ZydisRegisterGetClass(M.base) != ZYDIS_REGCLASS_GPR64) {
      return false;
    }
    if (M.index != ZYDIS_REGISTER_NONE && ZydisRegisterGetClass(M.index) != ZYDIS_REGCLASS_GPR64) {
      return false;
    }
    Out.Base = int8_t(Out.RipRelative ? -1 : GprNumber(M.base));
    Out.Index = int8_t(GprNumber(M.index));
    Out.Scale = M.scale == 0 ? 1 : M.scale;
    Out.Value = M.disp.has_displacement ? M.disp.value : 0;
    return M.type == ZYDIS_MEMOP_TYPE_AGEN || (M.type == ZYDIS_MEMOP_TYPE_MEM && IsWidth(Out.Width));
  }
  case ZYDIS_OPERAND_TYPE_IMMEDIATE:
    Out.What = Operand::Type::Imm;
    Out.Value = O.imm.is_signed ? O.imm.value.s : int64_t(O.imm.value.u);
    return true;
  default: return false;
  }
}

bool BinaryOp(ZydisMnemonic M, Alu &Op) {
  switch (M) {
  case ZYDIS_MNEMONIC_ADD: Op = Alu::Add; return true;
  case ZYDIS_MNEMONIC_OR: Op = Alu::Or; return true;
  case ZYDIS_MNEMONIC_ADC: Op = Alu::Adc; return true;
  case ZYDIS_MNEMONIC_SBB: Op = Alu::Sbb; return true;
  case ZYDIS_MNEMONIC_AND: Op = Alu::And; return true;
  case ZYDIS_MNEMONIC_SUB: Op = Alu::Sub; return true;
  case ZYDIS_MNEMONIC_XOR: Op = Alu::Xor; return true;
  case ZYDIS_MNEMONIC_CMP: Op = Alu::Cmp; return true;
  case ZYDIS_MNEMONIC_TEST: Op = Alu::Test; return true;
  case ZYDIS_MNEMONIC_SHL: Op = Alu::Shl; return true;
  case ZYDIS_MNEMONIC_SHR: Op = Alu::Shr; return true;
  case ZYDIS_MNEMONIC_SAR: Op = Alu::Sar; return true;
  case ZYDIS_MNEMONIC_ROL: Op = Alu::Rol; return true;
  case ZYDIS_MNEMONIC_ROR: Op = Alu::Ror; return true;
  default: return false;
  }
}

bool UnaryOp(ZydisMnemonic M, Alu &Op) {
  switch (M) {
  case ZYDIS_MNEMONIC_INC: Op = Alu::Inc; return true;
  case ZYDIS_MNEMONIC_DEC: Op = Alu::Dec; return true;
  case ZYDIS_MNEMONIC_NEG: Op = Alu::Neg; return true;
  case ZYDIS_MNEMONIC_NOT: Op = Alu::Not; return true;
  default: return false;
  }
}

// The condition of a jcc, cmovcc or setcc, as the low nibble of its
// opcode, and which of the three it is.
bool ConditionOf(ZydisMnemonic M, uint8_t &Cc, Kind &Which) {
  static constexpr ZydisMnemonic kJcc[16] = {ZYDIS_MNEMONIC_JO,  ZYDIS_MNEMONIC_JNO, ZYDIS_MNEMONIC_JB,  ZYDIS_MNEMONIC_JNB,
                                             ZYDIS_MNEMONIC_JZ,  ZYDIS_MNEMONIC_JNZ, ZYDIS_MNEMONIC_JBE, ZYDIS_MNEMONIC_JNBE,
                                             ZYDIS_MNEMONIC_JS,  ZYDIS_MNEMONIC_JNS, ZYDIS_MNEMONIC_JP,  ZYDIS_MNEMONIC_JNP,
                                             ZYDIS_MNEMONIC_JL,  ZYDIS_MNEMONIC_JNL, ZYDIS_MNEMONIC_JLE, ZYDIS_MNEMONIC_JNLE};
  static constexpr ZydisMnemonic kCmov[16] = {
      ZYDIS_MNEMONIC_CMOVO, ZYDIS_MNEMONIC_CMOVNO, ZYDIS_MNEMONIC_CMOVB, ZYDIS_MNEMONIC_CMOVNB, ZYDIS_MNEMONIC_CMOVZ, ZYDIS_MNEMONIC_CMOVNZ,
      ZYDIS_MNEMONIC_CMOVBE, ZYDIS_MNEMONIC_CMOVNBE, ZYDIS_MNEMONIC_CMOVS, ZYDIS_MNEMONIC_CMOVNS, ZYDIS_MNEMONIC_CMOVP, ZYDIS_MNEMONIC_CMOVNP,
      ZYDIS_MNEMONIC_CMOVL, ZYDIS_MNEMONIC_CMOVNL, ZYDIS_MNEMONIC_CMOVLE, ZYDIS_MNEMONIC_CMOVNLE};
  static constexpr ZydisMnemonic kSet[16] = {ZYDIS_MNEMONIC_SETO,  ZYDIS_MNEMONIC_SETNO, ZYDIS_MNEMONIC_SETB,  ZYDIS_MNEMONIC_SETNB,
                                             ZYDIS_MNEMONIC_SETZ,  ZYDIS_MNEMONIC_SETNZ, ZYDIS_MNEMONIC_SETBE, ZYDIS_MNEMONIC_SETNBE,
                                             ZYDIS_MNEMONIC_SETS,  ZYDIS_MNEMONIC_SETNS, ZYDIS_MNEMONIC_SETP,  ZYDIS_MNEMONIC_SETNP,
                                             ZYDIS_MNEMONIC_SETL,  ZYDIS_MNEMONIC_SETNL, ZYDIS_MNEMONIC_SETLE, ZYDIS_MNEMONIC_SETNLE};
  for (uint8_t N = 0; N < 16; ++N) {
    Which = kJcc[N] == M ? Kind::Jcc : kCmov[N] == M ? Kind::Cmov : kSet[N] == M ? Kind::Setcc : Kind::Stop;
    if (Which != Kind::Stop) {
      Cc = N;
      return true;
    }
  }
  return false;
}

Kind KindOf(ZydisMnemonic M, Step &S) {
  Kind Conditional = Kind::Stop;
  if (BinaryOp(M, S.Op)) {
    return Kind::Binary;
  }
  if (UnaryOp(M, S.Op)) {
    return Kind::Unary;
  }
  if (ConditionOf(M, S.Condition, Conditional)) {
    return Conditional;
  }
  switch (M) {
  case ZYDIS_MNEMONIC_NOP: return Kind::Nop;
  case ZYDIS_MNEMONIC_MOV: return Kind::Mov;
  case ZYDIS_MNEMONIC_MOVZX: return Kind::MovZero;
  case ZYDIS_MNEMONIC_MOVSX:
  case ZYDIS_MNEMONIC_MOVSXD: return Kind::MovSign;
  case ZYDIS_MNEMONIC_LEA: return Kind::Lea;
  case ZYDIS_MNEMONIC_JMP: return Kind::Jmp;
  case ZYDIS_MNEMONIC_CALL: return Kind::Call;
  case ZYDIS_MNEMONIC_RET: return Kind::Ret;
  case ZYDIS_MNEMONIC_PUSH: return Kind::Push;
  case ZYDIS_MNEMONIC_POP: return Kind::Pop;
  case ZYDIS_MNEMONIC_IN: return Kind::In;
  case ZYDIS_MNEMONIC_OUT: return Kind::Out;
  case ZYDIS_MNEMONIC_CLI: return Kind::Cli;
  case ZYDIS_MNEMONIC_STI: return Kind::Sti;
  default: return Kind::Stop;
  }
}

Step Decode(const uint8_t *Code, size_t Available) {
  ZydisDecodedInstruction I;
  ZydisDecodedOperand Ops[ZYDIS_MAX_OPERAND_COUNT];
  Step S;
  if (!DecodeFull(Code, Available, I, Ops) ||
      (I.attributes & (ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0) {
    return S;
  }
  Kind What = KindOf(I.mnemonic, S);
  const unsigned Visible = I.operand_count_visible;
  bool Ok = What != Kind::Stop && Visible <= 2;
  if (Ok && Visible >= 1) {
    Ok = TakeOperand(I, Ops[0], S.Dst);
  }
  if (Ok && Visible == 2) {
    Ok = TakeOperand(I, Ops[1], S.Src);
  }
  // The forms each kind is carried out for; the rest are the processor's.
  using T = Operand::Type;
  const T D = S.Dst.What;
  const T Src = S.Src.What;
  switch (What) {
  case Kind::Nop:
  case Kind::Cli:
  case Kind::Sti: break;
  case Kind::Mov: Ok = Ok && Visible == 2 && (D == T::Reg || D == T::Mem) && Src != T::None && !(D == T::Mem && Src == T::Mem); break;
  case Kind::MovZero:
  case Kind::MovSign: Ok = Ok && Visible == 2 && D == T::Reg && (Src == T::Reg || Src == T::Mem); break;
  case Kind::Lea: Ok = Ok && Visible == 2 && D == T::Reg && Src == T::Mem && Ops[1].mem.type == ZYDIS_MEMOP_TYPE_AGEN && S.Dst.Width >= 2; break;
  case Kind::Binary:
    Ok = Ok && Visible == 2 && (D == T::Reg || D == T::Mem) && Src != T::None && !(D == T::Mem && Src == T::Mem);
    // A shift's or rotate's count: an immediate or cl.
    if (S.Op >= Alu::Shl && S.Op <= Alu::Ror) {
      Ok = Ok && (Src == T::Imm || (Src == T::Reg && S.Src.Reg == 1 && !S.Src.High && S.Src.Width == 1));
    }
    break;
  case Kind::Unary: Ok = Ok && Visible == 1 && (D == T::Reg || D == T::Mem); break;
  case Kind::Jcc: Ok = Ok && Visible == 1 && D == T::Imm && Ops[0].imm.is_relative; break;
  case Kind::Jmp:
  case Kind::Call: Ok = Ok && Visible == 1 && (((D == T::Reg || D == T::Mem) && S.Dst.Width == 8) || (D == T::Imm && Ops[0].imm.is_relative)); break;
  case Kind::Ret:
    Ok = Ok && (Visible == 0 || D == T::Imm);
    S.PopExtra = Visible == 1 ? uint16_t(S.Dst.Value) : 0;
    break;
  case Kind::Push: Ok = Ok && Visible == 1 && (D == T::Reg || D == T::Mem || D == T::Imm) && (D == T::Imm || S.Dst.Width == 8); break;
  case Kind::Pop: Ok = Ok && Visible == 1 && D == T::Reg && S.Dst.Width == 8; break;
  case Kind::Cmov: Ok = Ok && Visible == 2 && D == T::Reg && (Src == T::Reg || Src == T::Mem); break;
  case Kind::Setcc: Ok = Ok && Visible == 1 && (D == T::Reg || D == T::Mem) && S.Dst.Width == 1; break;
  case Kind::In: Ok = Ok && Visible == 2 && D == T::Reg && S.Dst.Reg == 0 && !S.Dst.High && S.Dst.Width <= 4; break;
  case Kind::Out: Ok = Ok && Visible == 2 && Src == T::Reg && S.Src.Reg == 0 && !S.Src.High && S.Src.Width <= 4; break;
  case Kind::Stop: Ok = false; break;
  }
  if ((What == Kind::In && Src == T::Reg && S.Src.Reg != 2) || (What == Kind::Out && D == T::Reg && S.Dst.Reg != 2)) {
    Ok = false; // the port is dx or an immediate
  }
  // A 66 prefix narrows what a push or pop moves, and on some processors
  // what a jump leaves of RIP: those are the processor's.
  const bool Stack = What == Kind::Push || What == Kind::Pop || What == Kind::Call || What == Kind::Ret;
  if ((Stack || What == Kind::Jmp || What == Kind::Jcc) && I.operand_width != 64) {
    Ok = false;
  }
  if (!Ok) {
    return Step();
  }
  S.What = What;
  S.Length = I.length;
  return S;
}

// Whether the bytes at Code are still those decoded: two words read whole
// where the image has them, since a copy of the length alone is dearer.
bool Same(const Entry &E, const uint8_t *Code, size_t Available) {
  uint64_t Now[2] = {};
  if (Available >= sizeof Now) {
    std::memcpy(Now, Code, sizeof Now);
  } else if (E.S.Length <= Available) {
    std::memcpy(Now, Code, E.S.Length);
  } else {
    return false;
  }
  return (Now[0] & E.Masks[0]) == E.Bytes[0] && (Now[1] & E.Masks[1]) == E.Bytes[1];
}

const Step &Decoded(uint64_t Rip, size_t Available) {
  Entry &E = tCache[(Rip ^ (Rip >> 10)) % kCacheSize];
  const uint8_t *Code = reinterpret_cast<const uint8_t *>(Rip);
  if (E.Rip == Rip && Same(E, Code, Available)) {
    return E.S;
  }
  E.S = Decode(Code, Available);
  E.Rip = E.S.Length != 0 ? Rip : 0;
  E.Bytes[0] = E.Bytes[1] = 0;
  std::memcpy(E.Bytes, Code, E.S.Length);
  const unsigned Bits = 8u * E.S.Length;
  E.Masks[0] = Bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << Bits) - 1;
  E.Masks[1] = Bits <= 64 ? 0 : (uint64_t(1) << (Bits - 64)) - 1;
  return E.S;
}

uint64_t Mask(uint8_t Width) { return Width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * Width)) - 1; }

uint64_t SignExtend(uint64_t Value, uint8_t Width) {
  unsigned Shift = 64 - 8 * Width;
  return Width >= 8 ? Value : uint64_t(int64_t(Value << Shift) >> Shift);
}

// The host processor's own result and flags, from the flags it is given
// (adc and sbb read CF; inc and dec keep it; a shift by zero keeps them all).
#define ZULD_FLAGS_IN "lea -128(%%rsp), %%rsp\n\tpushq %[f]\n\tpopfq\n\t"
#define ZULD_FLAGS_OUT "\n\tpushfq\n\tpopq %[f]\n\tlea 128(%%rsp), %%rsp"
#define ZULD_BINARY(Name, Insn)                                                                                                            \
  template <class T> T Name(T A, T B, uint64_t &F) {                                                                                       \
    __asm__(ZULD_FLAGS_IN Insn " %[b], %[a]" ZULD_FLAGS_OUT : [a] "+r"(A), [f] "+r"(F) : [b] "r"(B) : "cc");                               \
    return A;                                                                                                                              \
  }
#define ZULD_SHIFT(Name, Insn)                                                                                                             \
  template <class T> T Name(T A, uint8_t B, uint64_t &F) {                                                                                 \
    __asm__(ZULD_FLAGS_IN Insn " %[b], %[a]" ZULD_FLAGS_OUT : [a] "+r"(A), [f] "+r"(F) : [b] "c"(B) : "cc");                               \
    return A;                                                                                                                              \
  }
#define ZULD_UNARY(Name, Insn)                                                                                                             \
  template <class T> T Name(T A, uint64_t &F) {                                                                                            \
    __asm__(ZULD_FLAGS_IN Insn " %[a]" ZULD_FLAGS_OUT : [a] "+r"(A), [f] "+r"(F) : : "cc");                                                \
    return A;                                                                                                                              \
  }
ZULD_BINARY(HostAdd, "add")
ZULD_BINARY(HostOr, "or")
ZULD_BINARY(HostAdc, "adc")
ZULD_BINARY(HostSbb, "sbb")
ZULD_BINARY(HostAnd, "and")
ZULD_BINARY(HostSub, "sub")
ZULD_BINARY(HostXor, "xor")
ZULD_SHIFT(HostShl, "shl")
ZULD_SHIFT(HostShr, "shr")
ZULD_SHIFT(HostSar, "sar")
ZULD_SHIFT(HostRol, "rol")
ZULD_SHIFT(HostRor, "ror")
ZULD_UNARY(HostInc, "inc")
ZULD_UNARY(HostDec, "dec")
ZULD_UNARY(HostNeg, "neg")
#undef ZULD_BINARY
#undef ZULD_SHIFT
#undef ZULD_UNARY
#undef ZULD_FLAGS_IN
#undef ZULD_FLAGS_OUT

template <class T> uint64_t Compute(Alu Op, uint64_t A, uint64_t B, uint64_t &F) {
  const T X = T(A);
  const T Y = T(B);
  switch (Op) {
  case Alu::Add: return HostAdd<T>(X, Y, F);
  case Alu::Or: return HostOr<T>(X, Y, F);
  case Alu::Adc: return HostAdc<T>(X, Y, F);
  case Alu::Sbb: return HostSbb<T>(X, Y, F);
  case Alu::And:
  case Alu::Test: return HostAnd<T>(X, Y, F);
  case Alu::Sub:
  case Alu::Cmp: return HostSub<T>(X, Y, F);
  case Alu::Xor: return HostXor<T>(X, Y, F);
  case Alu::Shl: return HostShl<T>(X, uint8_t(B), F);
  case Alu::Shr: return HostShr<T>(X, uint8_t(B), F);
  case Alu::Sar: return HostSar<T>(X, uint8_t(B), F);
  case Alu::Rol: return HostRol<T>(X, uint8_t(B), F);
  case Alu::Ror: return HostRor<T>(X, uint8_t(B), F);
  case Alu::Inc: return HostInc<T>(X, F);
  case Alu::Dec: return HostDec<T>(X, F);
  case Alu::Neg: return HostNeg<T>(X, F);
  case Alu::Not: return T(~X);
  }
  return A;
}

uint64_t Compute(Alu Op, uint8_t Width, uint64_t A, uint64_t B, uint64_t &F) {
  switch (Width) {
  case 1: return Compute<uint8_t>(Op, A, B, F);
  case 2: return Compute<uint16_t>(Op, A, B, F);
  case 4: return Compute<uint32_t>(Op, A, B, F);
  default: return Compute<uint64_t>(Op, A, B, F);
  }
}

bool Holds(uint8_t Cc, uint64_t F) {
  const bool Cf = (F & 0x1) != 0, Pf = (F & 0x4) != 0, Zf = (F & 0x40) != 0, Sf = (F & 0x80) != 0, Of = (F & 0x800) != 0;
  bool Yes = false;
  switch (Cc >> 1) {
  case 0: Yes = Of; break;
  case 1: Yes = Cf; break;
  case 2: Yes = Zf; break;
  case 3: Yes = Cf || Zf; break;
  case 4: Yes = Sf; break;
  case 5: Yes = Pf; break;
  case 6: Yes = Sf != Of; break;
  default: Yes = Zf || Sf != Of; break;
  }
  return (Cc & 1) != 0 ? !Yes : Yes;
}

// The saved registers of the interrupted code.
class Registers {
public:
  explicit Registers(ucontext_t *C) : mG(C->uc_mcontext.gregs) {}
  uint64_t Get(int N) const { return uint64_t(mG[kGreg[N]]); }
  void Set(int N, uint64_t V) { mG[kGreg[N]] = greg_t(V); }
  uint64_t Read(const Operand &O) const { return O.High ? (Get(O.Reg) >> 8) & 0xFF : Get(O.Reg) & Mask(O.Width); }
  // As the processor writes: 32 bits clear the upper half, narrower keep the rest.
  void Write(const Operand &O, uint64_t V) {
    uint64_t Old = Get(O.Reg);
    if (O.High) {
      Set(O.Reg, (Old & ~uint64_t(0xFF00)) | ((V & 0xFF) << 8));
    } else if (O.Width >= 4) {
      Set(O.Reg, V & Mask(O.Width));
    } else {
      Set(O.Reg, (Old & ~Mask(O.Width)) | (V & Mask(O.Width)));
    }
  }
  uint64_t Rip() const { return uint64_t(mG[REG_RIP]); }
  void SetRip(uint64_t V) { mG[REG_RIP] = greg_t(V); }
  uint64_t Flags() const { return uint64_t(mG[REG_EFL]); }
  void SetStatus(uint64_t F) { mG[REG_EFL] = greg_t((Flags() & ~kStatusFlags) | (F & kStatusFlags)); }
  uint64_t Address(const Operand &O, uint64_t Next) const {
    uint64_t A = uint64_t(O.Value);
    A += O.RipRelative ? Next : 0;
    A += O.Base >= 0 ? Get(O.Base) : 0;
    A += O.Index >= 0 ? Get(O.Index) * O.Scale : 0;
    return A;
  }

private:
  greg_t *mG;
};

// The module's own memory, reached as its instructions would: the stack
// below the emulator's frames holds whatever a sanitizer last marked there,
// which is none of the module's business.
template <size_t N> __attribute__((no_sanitize("address", "undefined"))) uint64_t GuestRead(uint64_t Address) {
  uint64_t Value = 0;
  __builtin_memcpy(&Value, reinterpret_cast<const void *>(Address), N);
  return Value;
}

template <size_t N> __attribute__((no_sanitize("address", "undefined"))) void GuestWrite(uint64_t Address, uint64_t Value) {
  __builtin_memcpy(reinterpret_cast<void *>(Address), &Value, N);
}

uint64_t GuestRead(uint64_t Address, uint8_t Width) {
  switch (Width) {
  case 1: return GuestRead<1>(Address);
  case 2: return GuestRead<2>(Address);
  case 4: return GuestRead<4>(Address);
  default: return GuestRead<8>(Address);
  }
}

void GuestWrite(uint64_t Address, uint8_t Width, uint64_t Value) {
  switch (Width) {
  case 1: GuestWrite<1>(Address, Value); break;
  case 2: GuestWrite<2>(Address, Value); break;
  case 4: GuestWrite<4>(Address, Value); break;
  default: GuestWrite<8>(Address, Value); break;
  }
}

bool PageClosedToLoads(uint64_t Page) { return writewatch::Watched(Page) && writewatch::ClosedProtection(Page) == PROT_NONE; }

} // namespace

// The memory of one instruction: every access is judged before any is
// made, so an instruction is carried out whole or left to the processor.
class RunMemory {
public:
  RunMemory(const ImageTraps &Traps, bool OnThread) : mTraps(Traps), mOnThread(OnThread) {}

  // SMRAM and the stack, which nothing watches, are reached as they are;
  // watched memory (normal RAM, the open bus's backed pages) past its
  // protection, as the write log does, and a store there only while an
  // event runs, when its page would fault. Anything else is the processor's.
  bool CanLoad(uint64_t Address, uint8_t Width) const { return mTraps.LoadReaches(Address, Width, mOnThread) || Watched(Address, Width); }
  bool CanStore(uint64_t Address, uint8_t Width) const {
    if (mTraps.LoadReaches(Address, Width, mOnThread)) {
      return mTraps.StoreReaches(Address, Width, mOnThread);
    }
    return Watched(Address, Width) && writewatch::Armed();
  }
  // What the load fault would have logged: the module's load from a page
  // closed to loads.
  uint64_t Load(uint64_t Address, uint8_t Width) const {
    if (mTraps.LoadReaches(Address, Width, mOnThread)) {
      return GuestRead(Address, Width);
    }
    uint64_t Value = 0;
    writewatch::ForcedRead(Address, &Value, Width);
    if (writewatch::ReadsArmed() && (PageClosedToLoads(Address & ~(kPage - 1)) || PageClosedToLoads((Address + Width - 1) & ~(kPage - 1)))) {
      writewatch::LogRead(Address, Width, Value);
    }
    return Value;
  }
  // A store that reads its bytes first logs them as the store fault does.
  void Store(uint64_t Address, uint8_t Width, uint64_t Value, bool ReadFirst, uint64_t Before) const {
    if (mTraps.LoadReaches(Address, Width, mOnThread)) {
      GuestWrite(Address, Width, Value);
      return;
    }
    if (ReadFirst && writewatch::ReadsArmed()) {
      writewatch::LogRead(Address, Width, Before);
    }
    writewatch::ForcedWrite(Address, &Value, Width);
    writewatch::Log(Address, Width, Value);
  }
  // A read-modify-write's load, logged with its store instead.
  uint64_t Peek(uint64_t Address, uint8_t Width) const {
    if (mTraps.LoadReaches(Address, Width, mOnThread)) {
      return GuestRead(Address, Width);
    }
    uint64_t Value = 0;
    writewatch::ForcedRead(Address, &Value, Width);
    return Value;
  }

private:
  static bool Watched(uint64_t Address, uint8_t Width) {
    return writewatch::Watched(Address & ~(kPage - 1)) && writewatch::Watched((Address + Width - 1) & ~(kPage - 1));
  }
  const ImageTraps &mTraps;
  const bool mOnThread;
};

void ImageTraps::CodeRangeOf(uint64_t Address, uint64_t &Low, uint64_t &High) const {
  Low = Address;
  High = Address + 1;
  if (mImage == nullptr) {
    Low = mCode.Low;
    High = mCode.High;
  }
  for (size_t N = 0; mImage != nullptr && N < mCodeRangeCount && N < kCodeRanges; ++N) {
    if (Address >= mCodeRanges[N].Low && Address < mCodeRanges[N].High) {
      Low = mCodeRanges[N].Low;
      High = mCodeRanges[N].High;
    }
  }
}

void ImageTraps::RunOn(ucontext_t *Context) {
  Registers R(Context);
  if ((R.Flags() & kFlagTrap) != 0 || writewatch::CurrentMode() != writewatch::Mode::Faults) {
    return;
  }
  const RunMemory Memory(*this, pthread_equal(pthread_self(), mThread) != 0);
  const uint64_t Resolving = ResolvingFaultAt();
  void *Cpu = mCpu.Context;
  const uint64_t CodeEnd = mImage != nullptr ? mImage->Base() + mImage->Size() : mCode.High;
  using T = Operand::Type;
  // The code range RIP was last found in, asked again only when it leaves.
  uint64_t Low = 1;
  uint64_t High = 0;
  for (unsigned Count = 0; Count < kRunLength; ++Count) {
    if (Count % kBackstopCheck == 0 && HangBackstopDue()) {
      break;
    }
    const uint64_t Rip = R.Rip();
    if (Rip < Low || Rip >= High) {
      if (!InCode(Rip)) {
        break;
      }
      CodeRangeOf(Rip, Low, High);
    }
    const Step &S = Decoded(Rip, CodeEnd - Rip);
    if (S.What == Kind::Stop) {
      break;
    }
    const uint64_t Next = Rip + S.Length;
    const Operand &D = S.Dst;
    const Operand &Src = S.Src;
    uint64_t Target = Next;
    uint64_t F = (R.Flags() & kStatusFlags) | 0x2;
    bool Done = true;
    // The source operand's value, read once judged.
    auto SourceValue = [&](const Operand &O, uint64_t &Out) {
      if (O.What == T::Mem) {
        const uint64_t A = R.Address(O, Next);
        if (!Memory.CanLoad(A, O.Width)) {
          return false;
        }
        Out = Memory.Load(A, O.Width);
      } else if (O.What == T::Reg) {
        Out = R.Read(O);
      } else {
        Out = uint64_t(O.Value);
      }
      return true;
    };
    switch (S.What) {
    case Kind::Nop: break;
    case Kind::Mov:
    case Kind::MovZero:
    case Kind::MovSign: {
      if (D.What == T::Mem && !Memory.CanStore(R.Address(D, Next), D.Width)) {
        Done = false;
        break;
      }
      uint64_t V = 0;
      if (!SourceValue(Src, V)) {
        Done = false;
        break;
      }
      // An immediate comes sign-extended already.
      if (Src.What != T::Imm) {
        V &= Mask(Src.Width);
        V = S.What == Kind::MovSign ? SignExtend(V, Src.Width) : V;
      }
      if (D.What == T::Mem) {
        Memory.Store(R.Address(D, Next), D.Width, V & Mask(D.Width), false, 0);
      } else {
        R.Write(D, V);
      }
      break;
    }
    case Kind::Lea: R.Write(D, R.Address(Src, Next)); break;
    case Kind::Binary:
    case Kind::Unary: {
      const bool Keeps = S.Op == Alu::Cmp || S.Op == Alu::Test;
      uint64_t A = 0;
      uint64_t Address = 0;
      if (D.What == T::Mem) {
        Address = R.Address(D, Next);
        if (!Memory.CanLoad(Address, D.Width) || (!Keeps && !Memory.CanStore(Address, D.Width))) {
          Done = false;
          break;
        }
      }
      uint64_t B = 0;
      if (S.What == Kind::Binary && Src.What == T::Mem) {
        // cmp and test may name memory on either side, never both.
        if (!SourceValue(Src, B)) {
          Done = false;
          break;
        }
      } else if (S.What == Kind::Binary) {
        SourceValue(Src, B);
      }
      if (D.What == T::Mem) {
        A = Keeps ? Memory.Load(Address, D.Width) : Memory.Peek(Address, D.Width);
      } else {
        A = R.Read(D);
      }
      const uint64_t Result = Compute(S.Op, D.Width, A, B, F) & Mask(D.Width);
      if (S.Op != Alu::Not) {
        R.SetStatus(F);
      }
      if (!Keeps) {
        if (D.What == T::Mem) {
          Memory.Store(Address, D.Width, Result, true, A);
        } else {
          R.Write(D, Result);
        }
      }
      break;
    }
    case Kind::Jcc:
      if (Holds(S.Condition, R.Flags())) {
        Target = Next + uint64_t(D.Value);
      }
      break;
    case Kind::Jmp:
    case Kind::Call:
    case Kind::Push: {
      const bool Pushes = S.What != Kind::Jmp;
      const uint64_t Slot = R.Get(4) - 8;
      const uint64_t From = D.What == T::Mem ? R.Address(D, Next) : 0;
      if ((Pushes && !Memory.CanStore(Slot, 8)) || (D.What == T::Mem && !Memory.CanLoad(From, 8))) {
        Done = false;
        break;
      }
      uint64_t V = D.What == T::Imm ? uint64_t(D.Value) : D.What == T::Reg ? R.Read(D) : Memory.Peek(From, 8);
      if (S.What != Kind::Push) {
        V = D.What == T::Imm ? Next + V : V;
        if (!InCode(V)) {
          // Into host code (a service, a watch's hook): the processor's.
          Done = false;
          break;
        }
      }
      if (D.What == T::Mem) {
        Memory.Load(From, 8); // logged now that it is carried out
      }
      if (Pushes) {
        Memory.Store(Slot, 8, S.What == Kind::Call ? Next : V, false, 0);
        R.Set(4, Slot);
      }
      Target = S.What == Kind::Push ? Next : V;
      break;
    }
    case Kind::Ret:
    case Kind::Pop: {
      const uint64_t Slot = R.Get(4);
      if (!Memory.CanLoad(Slot, 8)) {
        Done = false;
        break;
      }
      const uint64_t V = Memory.Load(Slot, 8);
      R.Set(4, Slot + 8 + (S.What == Kind::Ret ? S.PopExtra : 0));
      if (S.What == Kind::Pop) {
        R.Write(D, V);
      } else {
        Target = V;
      }
      break;
    }
    case Kind::Cmov: {
      uint64_t V = 0;
      if (!SourceValue(Src, V)) {
        Done = false;
        break;
      }
      // The 32-bit form clears the upper half whether it moves or not.
      R.Write(D, Holds(S.Condition, R.Flags()) ? V : R.Read(D));
      break;
    }
    case Kind::Setcc: {
      const uint64_t V = Holds(S.Condition, R.Flags()) ? 1 : 0;
      if (D.What == T::Mem) {
        const uint64_t A = R.Address(D, Next);
        if (!Memory.CanStore(A, 1)) {
          Done = false;
          break;
        }
        Memory.Store(A, 1, V, false, 0);
      } else {
        R.Write(D, V);
      }
      break;
    }
    case Kind::In:
    case Kind::Out: {
      const Operand &Port = S.What == Kind::In ? Src : D;
      const uint8_t Width = S.What == Kind::In ? D.Width : Src.Width;
      const uint16_t Number = uint16_t(Port.What == T::Imm ? uint64_t(Port.Value) & 0xFF : R.Get(2) & 0xFFFF);
      SetResolvingFaultAt(Rip);
      if (S.What == Kind::In) {
        PutRegister(Context, 0, Width, mCpu.IoRead(Cpu, Number, Width) & Mask(Width), false);
      } else {
        mCpu.IoWrite(Cpu, Number, Width, uint32_t(R.Get(0) & Mask(Width)));
      }
      ++mTrapped;
      break;
    }
    case Kind::Cli:
    case Kind::Sti:
      mCpu.SetInterruptFlag(Cpu, S.What == Kind::Sti ? TRUE : FALSE);
      ++mTrapped;
      break;
    case Kind::Stop: Done = false; break;
    }
    if (!Done) {
      break;
    }
    R.SetRip(Target);
    ++mRanOn;
  }
  SetResolvingFaultAt(Resolving);
}

} // namespace emu
