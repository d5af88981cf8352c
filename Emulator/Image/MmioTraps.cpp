#include "Image/MmioTraps.h"

#include "Machine/GuardedCall.h"

namespace emu {

namespace {

constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
constexpr size_t kMaxInstruction = 15;

uint32_t Mask(uint8_t Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }

} // namespace

void PutRegister(ucontext_t *Context, int Number, uint8_t Width, uint64_t Value, bool HighByte) {
  greg_t &Slot = Context->uc_mcontext.gregs[kGreg[Number & 15]];
  uint64_t Register = uint64_t(Slot);
  switch (Width) {
  case 8: Register = Value; break;
  case 4: Register = uint32_t(Value); break;
  case 2: Register = (Register & ~uint64_t(0xFFFF)) | (Value & 0xFFFF); break;
  default:
    if (HighByte) {
      Register = (Register & ~uint64_t(0xFF00)) | ((Value & 0xFF) << 8);
    } else {
      Register = (Register & ~uint64_t(0xFF)) | (Value & 0xFF);
    }
  }
  Slot = greg_t(Register);
}

bool MmioRanges::Contains(uint64_t Address, uint64_t Length) const {
  for (const Range &R : mRanges) {
    if (Address >= R.Low && Address + Length <= R.High && Address + Length >= Address) {
      return true;
    }
  }
  return false;
}

bool MmioRanges::Carry(HOST_CPU_PORT &Cpu, const DecodedInstruction &D, uint64_t Rip, ucontext_t *Context) const {
  using Op = DecodedInstruction::Op;
  if ((D.What != Op::Load && D.What != Op::Store) || (D.Width != 1 && D.Width != 2 && D.Width != 4 && D.Width != 8)) {
    return false;
  }
  uint64_t Address = OperandAddress(D, Rip, Context);
  if (!Contains(Address, D.Width)) {
    return false;
  }
  uint8_t Piece = D.Width == 8 ? 4 : D.Width;
  if (D.What == Op::Load) {
    uint64_t Value = 0;
    for (uint8_t At = 0; At < D.Width; At += Piece) {
      Value |= uint64_t(Cpu.MmioRead(Cpu.Context, Address + At, Piece) & Mask(Piece)) << (8 * At);
    }
    int Register = D.HighByte ? D.Register - 4 : D.Register;
    PutRegister(Context, Register, D.DestinationWidth != 0 ? D.DestinationWidth : D.Width, Value, D.HighByte);
  } else {
    uint64_t Value = StoredValue(D, Context);
    for (uint8_t At = 0; At < D.Width; At += Piece) {
      Cpu.MmioWrite(Cpu.Context, Address + At, Piece, uint32_t(Value >> (8 * At)) & Mask(Piece));
    }
  }
  Context->uc_mcontext.gregs[REG_RIP] = greg_t(Rip + D.Length);
  return true;
}

MmioTraps::MmioTraps(HOST_CPU_PORT &Cpu, uint64_t Low, uint64_t High) : mCpu(Cpu), mLow(Low), mHigh(High) {
  FaultResolver R;
  R.Resolve = Resolve;
  R.Data = this;
  AddFaultResolver(R);
}

MmioTraps::~MmioTraps() { RemoveFaultResolver(this); }

bool MmioTraps::Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context) {
  MmioTraps *Self = static_cast<MmioTraps *>(Data);
  uint64_t Rip = uint64_t(Context->uc_mcontext.gregs[REG_RIP]);
  if (Signal != SIGSEGV || Rip < Self->mLow || Rip >= Self->mHigh || Self->mMmio.Empty() ||
      !Self->mMmio.Contains(reinterpret_cast<uint64_t>(Info->si_addr), 1)) {
    return false;
  }
  uint64_t Available = Self->mHigh - Rip < kMaxInstruction ? Self->mHigh - Rip : kMaxInstruction;
  DecodedInstruction D = DecodeInstruction(reinterpret_cast<const uint8_t *>(Rip), Available);
  if (!Self->mMmio.Carry(Self->mCpu, D, Rip, Context)) {
    return false;
  }
  ++Self->mTrapped;
  return true;
}

} // namespace emu
