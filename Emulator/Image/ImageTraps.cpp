#include "Image/ImageTraps.h"

#include "Image/ImageLoader.h"
#include "Image/InstructionDecoder.h"
#include "Image/MmioTraps.h"
#include "Core/MemoryLayout.h"
#include "Machine/GuardedCall.h"

#include <algorithm>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu {

namespace {

constexpr int kArchGetCpuid = 0x1011;
constexpr int kArchSetCpuid = 0x1012;
constexpr uint64_t kFlagTrap = 0x100;
constexpr uint64_t kFlagInterrupt = 0x200;
constexpr uint64_t kFlagResume = 0x10000;
constexpr uint8_t kInt3 = 0xCC;
constexpr uint8_t kRet = 0xC3;

// Indexed by the register number used in instruction encodings, so 4 is RSP; the saved context
// keeps its registers in another order.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// Traps alive on this thread; cpuid faults while it is non-zero.
thread_local unsigned tCpuidDepth = 0;
// The traps alive, in fixed slots as the fault resolvers are: the write log
// finds the ones whose code faulted.
constexpr size_t kLiveTraps = 8;
ImageTraps *gLive[kLiveTraps] = {};

// A push this near the stack's end is left to the processor, whose fault
// there is the module's (a runaway recursion's).
constexpr uint64_t kStackMargin = 64 * 1024;
// The main thread's stack grows to its limit, which a thread's attributes
// may not say; no stack is taken to be larger than this.
constexpr uint64_t kMaxStack = 8u << 20;

// The kernel's argument says whether cpuid may run, hence 0 to make it fault.
bool SetCpuidFaulting(bool On) { return syscall(SYS_arch_prctl, kArchSetCpuid, On ? 0 : 1) == 0; }

// A saved register, read and written as the unsigned 64 bits it holds.
class Reg {
public:
  // Holds a reference into the saved context, so an assignment changes what the program finds in
  // the register once the handler returns.
  Reg(ucontext_t *C, int Greg) : mSlot(C->uc_mcontext.gregs[Greg]) {}
  operator uint64_t() const { return uint64_t(mSlot); }
  Reg &operator=(uint64_t Value) {
    mSlot = greg_t(Value);
    return *this;
  }

private:
  greg_t &mSlot;
};

Reg Gpr(ucontext_t *C, int Number) { return Reg(C, kGreg[Number]); }

// A width of 1 gives 0xFF and 2 gives 0xFFFF; 4 is a case of its own because shifting a 32-bit
// value by 32 is undefined.
uint32_t Mask(uint8_t Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }

void HostCpuid(ucontext_t *C) {
  uint32_t A = uint32_t(Gpr(C, 0));
  uint32_t Cx = uint32_t(Gpr(C, 1));
  uint32_t B = 0;
  uint32_t D = 0;
  // With faulting left on, the cpuid below would itself fault inside the handler.
  SetCpuidFaulting(false);
  __asm__ volatile("cpuid" : "+a"(A), "=b"(B), "+c"(Cx), "=d"(D));
  SetCpuidFaulting(true);
  Gpr(C, 0) = A;
  Gpr(C, 3) = B;
  Gpr(C, 1) = Cx;
  Gpr(C, 2) = D;
  Reg Rip(C, REG_RIP);
  Rip = Rip + 2;
}

} // namespace

ImageTraps::ImageTraps(HOST_CPU_PORT &Cpu, const LoadedImage &Image)
    : mCpu(Cpu), mImage(&Image), mCode{Image.Base(), Image.Base() + Image.Size()} {
  for (const auto &[Low, High] : Image.CodeRanges()) {
    // More than fit are asked of the image each time.
    mCodeRangeCount = mCodeRangeCount < kCodeRanges ? mCodeRangeCount + 1 : kCodeRanges + 1;
    if (mCodeRangeCount <= kCodeRanges) {
      mCodeRanges[mCodeRangeCount - 1] = Range{Low, High};
    }
  }
  Register();
}

ImageTraps::ImageTraps(HOST_CPU_PORT &Cpu, uint64_t Low, uint64_t High) : mCpu(Cpu), mCode{Low, High} { Register(); }

ImageTraps::~ImageTraps() {
  if (mCpuidFaulting && --tCpuidDepth == 0) {
    SetCpuidFaulting(false);
  }
  RemoveFaultResolver(this);
  for (ImageTraps *&Slot : gLive) {
    Slot = Slot == this ? nullptr : Slot;
  }
}

void ImageTraps::Register() {
  mThread = pthread_self();
  pthread_attr_t Attributes;
  if (pthread_getattr_np(mThread, &Attributes) == 0) {
    void *Low = nullptr;
    size_t Size = 0;
    if (pthread_attr_getstack(&Attributes, &Low, &Size) == 0) {
      mStackHigh = reinterpret_cast<uint64_t>(Low) + Size;
      mStackLow = mStackHigh - std::min<uint64_t>(Size, kMaxStack) + kStackMargin;
    }
    pthread_attr_destroy(&Attributes);
  }
  for (ImageTraps *&Slot : gLive) {
    if (Slot == nullptr) {
      Slot = this;
      break;
    }
  }
  mCpuidFaulting = CpuidFaulting();
  if (mCpuidFaulting && tCpuidDepth++ == 0) {
    SetCpuidFaulting(true);
  }
  FaultResolver R;
  R.Resolve = Resolve;
  R.Name = Name;
  R.Data = this;
  AddFaultResolver(R);
}

void ImageTraps::AddMmio(uint64_t Base, uint64_t Size) { mMmio.Add(Base, Size); }

bool ImageTraps::CpuidFaulting() {
  // The probe runs once and leaves faulting off, which is why Register asks before it turns
  // faulting on.
  static const bool kOffered = [] {
    if (syscall(SYS_arch_prctl, kArchGetCpuid, 0) < 0) {
      return false;
    }
    return SetCpuidFaulting(true) && SetCpuidFaulting(false);
  }();
  return kOffered;
}

void ImageTraps::RunOnAfterAccess(ucontext_t *Context) {
  const uint64_t Rip = uint64_t(Context->uc_mcontext.gregs[REG_RIP]);
  for (ImageTraps *T : gLive) {
    if (T != nullptr && T->InCode(Rip)) {
      T->RunOn(Context);
      return;
    }
  }
}

// SMRAM but the image's (or the test code's) pages the load left read-only;
// the stack of the thread the traps were made on. The register window and
// other host memory are left to the processor.
bool ImageTraps::LoadReaches(uint64_t Address, uint64_t Length, bool OnThread) const {
  const uint64_t End = Address + Length;
  if (End < Address) {
    return false;
  }
  if (Address >= layout::kSmramBase && End <= layout::kSmramEnd) {
    return true;
  }
  return OnThread && Address >= mStackLow && End <= mStackHigh;
}

bool ImageTraps::StoreReaches(uint64_t Address, uint64_t Length, bool OnThread) const {
  if (!LoadReaches(Address, Length, OnThread)) {
    return false;
  }
  const uint64_t Last = Address + Length - 1;
  if (mImage != nullptr) {
    return (!mImage->Contains(Address) || mImage->Writable(Address)) && (!mImage->Contains(Last) || mImage->Writable(Last));
  }
  return Last < mCode.Low || Address >= mCode.High;
}

bool ImageTraps::InCode(uint64_t Address) const {
  if (mImage == nullptr) {
    return Address >= mCode.Low && Address < mCode.High;
  }
  if (mCodeRangeCount > kCodeRanges) {
    return mImage->InCode(Address);
  }
  for (size_t N = 0; N < mCodeRangeCount; ++N) {
    if (Address >= mCodeRanges[N].Low && Address < mCodeRanges[N].High) {
      return true;
    }
  }
  return false;
}

bool ImageTraps::Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context) {
  return static_cast<ImageTraps *>(Data)->Carry(Signal, Info, Context);
}

bool ImageTraps::Name(void *Data, uint64_t Address, std::string &Out) {
  const ImageTraps *T = static_cast<const ImageTraps *>(Data);
  if (T->mImage == nullptr || !T->mImage->Contains(Address)) {
    return false;
  }
  Out = T->mImage->Describe(Address);
  return true;
}

bool ImageTraps::Carry(int Signal, siginfo_t *Info, ucontext_t *Context) {
  Reg RipSlot(Context, REG_RIP);
  uint64_t Rip = RipSlot;
  Reg Rsp = Gpr(Context, 4);
  uint64_t Flags = Reg(Context, REG_EFL);
  void *Cpu = mCpu.Context;

  if (Signal == SIGTRAP) {
    // int3 leaves RIP past itself.
    if (Info->si_code != SI_KERNEL || !InCode(Rip - 1)) {
      return false;
    }
    const uint8_t *At = reinterpret_cast<const uint8_t *>(Rip - 1);
    if (mImage != nullptr && mImage->PatchedAt(Rip - 1) == 0x9C) {
      // pushfq, with the emulated interrupt flag in place of the real one.
      uint64_t Pushed = (Flags & ~(kFlagInterrupt | kFlagTrap | kFlagResume)) | (mCpu.GetInterruptFlag(Cpu) ? kFlagInterrupt : 0);
      Rsp = Rsp - 8;
      std::memcpy(reinterpret_cast<void *>(uint64_t(Rsp)), &Pushed, sizeof Pushed);
      ++mTrapped;
      return true;
    }
    if (*At != kInt3) {
      return false;
    }
    // A breakpoint routine (int3; ret) is reported where it returns to, as
    // the host build reports its caller.
    uint64_t Return = Rip;
    if (InCode(Rip) && *reinterpret_cast<const uint8_t *>(Rip) == kRet) {
      std::memcpy(&Return, reinterpret_cast<const void *>(uint64_t(Rsp)), sizeof Return);
    }
    mCpu.Breakpoint(Cpu, Return);
    ++mTrapped;
    return true;
  }
  if (Signal != SIGSEGV) {
    return false;
  }
  if (!InCode(Rip)) {
    // Host code called from the image, while cpuid faults: the real answer.
    const uint8_t *At = reinterpret_cast<const uint8_t *>(Rip);
    if (tCpuidDepth != 0 && Info->si_code == SI_KERNEL && At[0] == 0x0F && At[1] == 0xA2) {
      HostCpuid(Context);
      return true;
    }
    return false;
  }

  uint64_t Available = mImage != nullptr ? mImage->Base() + mImage->Size() - Rip : mCode.High - Rip;
  DecodedInstruction D = DecodeInstruction(reinterpret_cast<const uint8_t *>(Rip), Available);
  using Op = DecodedInstruction::Op;
  Reg Rax = Gpr(Context, 0);
  switch (D.What) {
  case Op::None:
  case Op::Int3: return false;
  case Op::In: {
    uint16_t Port = D.PortInDx ? uint16_t(Gpr(Context, 2)) : D.PortImmediate;
    PutRegister(Context, 0, D.Width, mCpu.IoRead(Cpu, Port, D.Width) & Mask(D.Width), false);
    break;
  }
  case Op::Out: {
    uint16_t Port = D.PortInDx ? uint16_t(Gpr(Context, 2)) : D.PortImmediate;
    mCpu.IoWrite(Cpu, Port, D.Width, uint32_t(Rax) & Mask(D.Width));
    break;
  }
  case Op::Cli:
  case Op::Sti:
    if (Info->si_code != SI_KERNEL) {
      return false;
    }
    mCpu.SetInterruptFlag(Cpu, D.What == Op::Sti ? TRUE : FALSE);
    break;
  case Op::Cpuid: {
    if (tCpuidDepth == 0) {
      return false;
    }
    HOST_CPUID_RESULT R{};
    mCpu.Cpuid(Cpu, uint32_t(Rax), uint32_t(Gpr(Context, 1)), &R);
    Rax = R.Eax;
    Gpr(Context, 3) = R.Ebx;
    Gpr(Context, 1) = R.Ecx;
    Gpr(Context, 2) = R.Edx;
    break;
  }
  case Op::Load:
  case Op::Store:
    if (!mMmio.Carry(mCpu, D, Rip, Context)) {
      return false;
    }
    ++mTrapped;
    RunOn(Context);
    return true;
  }
  RipSlot = Rip + D.Length;
  ++mTrapped;
  RunOn(Context);
  return true;
}

} // namespace emu
