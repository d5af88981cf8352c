// What a decoded instruction reaches, from the registers the kernel saved:
// no decoding here, so a build without the decoder has these too.
#include "Image/InstructionDecoder.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu {

namespace {

constexpr uint64_t kFlagDirection = 0x400;

constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// The kernel answers for the calling thread, so this has to run on the thread that faulted. Base
// stays 0 if the call fails.
uint64_t SegmentBase(DecodedInstruction::Segment S) {
  if (S == DecodedInstruction::Segment::None) {
    return 0;
  }
  unsigned long Base = 0;
  syscall(SYS_arch_prctl, S == DecodedInstruction::Segment::Fs ? ARCH_GET_FS : ARCH_GET_GS, &Base);
  return Base;
}

// With 32-bit addressing, 0xFFFFFFF0 + 0x20 comes to 0x10.
uint64_t Wrap(const DecodedInstruction &D, uint64_t Address) { return D.AddressWidth == 4 ? uint32_t(Address) : Address; }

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
  Address = Wrap(D, Address);
  // A string op's element at RDI is always es's, which has no base.
  if (D.String == DecodedInstruction::StringOp::None || D.String == DecodedInstruction::StringOp::Lods) {
    Address += SegmentBase(D.Seg);
  }
  return Address;
}

uint64_t StoredValue(const DecodedInstruction &D, const ucontext_t *Context) {
  uint64_t Value;
  if (D.Register < 0) {
    // An immediate of 0xFFFFFFFF in a 64-bit store becomes 0xFFFFFFFFFFFFFFFF.
    Value = D.Width == 8 ? uint64_t(int64_t(int32_t(D.Immediate))) : D.Immediate;
  } else {
    // ah, ch, dh, bh are bits 8-15 of rax, rcx, rdx, rbx.
    Value = D.HighByte ? SavedRegister(Context, D.Register - 4) >> 8 : SavedRegister(Context, D.Register);
  }
  // Width 8 skips the mask because a shift by 64 is undefined.
  return D.Width == 8 ? Value : Value & ((uint64_t(1) << (8 * D.Width)) - 1);
}

uint64_t SourceAddress(const DecodedInstruction &D, const ucontext_t *Context) {
  return Wrap(D, SavedRegister(Context, 6)) + SegmentBase(D.Seg);
}

// With 32-bit addressing the count is ECX, so the upper half of RCX is dropped.
uint64_t StringCount(const DecodedInstruction &D, const ucontext_t *Context) { return D.Repeat ? Wrap(D, SavedRegister(Context, 1)) : 1; }

int64_t StringStep(const DecodedInstruction &D, const ucontext_t *Context) {
  // The direction flag makes string operations run towards lower addresses.
  bool Down = (uint64_t(Context->uc_mcontext.gregs[REG_EFL]) & kFlagDirection) != 0;
  return Down ? -int64_t(D.Width) : int64_t(D.Width);
}

} // namespace emu
