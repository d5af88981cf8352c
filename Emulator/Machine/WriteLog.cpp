#include "Machine/WriteLog.h"

#include "Image/ImageTraps.h"
#include "Image/InstructionDecoder.h"
#include "Image/MmioTraps.h"
#include "Machine/GuardedCall.h"
#include "Memory/OpenBus.h"
#include "Memory/WriteWatch.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu {

namespace {

constexpr uint64_t kFlagTrap = 0x100;
// The page-fault error code's bits.
constexpr greg_t kErrorWrite = 2;
constexpr greg_t kErrorFetch = 0x10;
// The longest x86 instruction, in bytes.
constexpr size_t kMaxInstruction = 15;

WriteLog::Method gMethod = WriteLog::Method::Emulate;

bool CanStep() {
  static const bool kCan = [] {
    const char *Preload = std::getenv("LD_PRELOAD");
    return Preload == nullptr || std::strstr(Preload, "vgpreload") == nullptr;
  }();
  return kCan;
}

// Decoded forms by RIP: a loop's store faults once a pass.
struct CacheEntry {
  uint64_t Rip;
  DecodedInstruction D;
};
constexpr size_t kCacheSize = 64;
CacheEntry gCache[kCacheSize];

// Direct-mapped: RIP 0x1000 falls in slot 0 and 0x1040 in slot 1. The reference holds only until
// another RIP takes the slot. Available keeps the decoder from reading past the end of the
// module's code.
const DecodedInstruction &Decoded(uint64_t Rip, size_t Available) {
  CacheEntry &E = gCache[(Rip ^ (Rip >> 6)) % kCacheSize];
  if (E.Rip != Rip) {
    E.Rip = Rip;
    E.D = DecodeInstruction(reinterpret_cast<const uint8_t *>(Rip), Available < kMaxInstruction ? Available : kMaxInstruction);
  }
  return E.D;
}

// The image's code after a load or store carried out here runs on in its
// traps, not fault by fault; stepped stores stay stepped, to be measured.
void RunOnInImage(ucontext_t *Context) {
  if (gMethod == WriteLog::Method::Emulate) {
    ImageTraps::RunOnAfterAccess(Context);
  }
}

bool Protect(uint64_t Page, int Prot) { return syscall(SYS_mprotect, Page, 0x1000, Prot) == 0; }

// Logs a run in pieces of at most eight bytes: 11 bytes become one of 8 and one of 3, the unused
// high bytes zero.
void LogBytes(uint64_t Address, const uint8_t *Bytes, size_t Length) {
  for (size_t At = 0; At < Length; At += 8) {
    uint64_t Value = 0;
    size_t Piece = Length - At < 8 ? Length - At : 8;
    std::memcpy(&Value, Bytes + At, Piece);
    writewatch::Log(Address + At, uint8_t(Piece), Value);
  }
}

} // namespace

WriteLog::WriteLog() {
  FaultResolver R;
  R.Resolve = Resolve;
  R.Data = this;
  AddFaultResolver(R);
}

WriteLog::~WriteLog() { RemoveFaultResolver(this); }

// Other code may now lie at the same addresses, so the cached decodings are dropped.
void WriteLog::SetModuleCode(uint64_t Low, uint64_t High) {
  mLow = Low;
  mHigh = High;
  for (CacheEntry &E : gCache) {
    E.Rip = 0;
  }
}

void WriteLog::SetMethod(Method M) { gMethod = M; }

bool WriteLog::Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context) {
  WriteLog *Self = static_cast<WriteLog *>(Data);
  if (Signal == SIGTRAP) {
    return Self->mStep.Pending && Self->OnStepped(Context);
  }
  if (Signal != SIGSEGV || !writewatch::Armed()) {
    return false;
  }
  greg_t Error = Context->uc_mcontext.gregs[REG_ERR];
  if ((Error & kErrorWrite) != 0) {
    return Self->OnWrite(Info, Context);
  }
  return (Error & kErrorFetch) == 0 && writewatch::ReadsArmed() && Self->OnRead(Info, Context);
}

// A load of the instruction being stepped, with the bytes it finds (a
// read-modify-write form changes them before the step ends). Bytes outside
// watched memory may not be mapped at all: those are read once the step has
// shown they are.
void WriteLog::StepReads(uint64_t Address, uint8_t Width) {
  if (mStep.ReadCount == kStepPages) {
    return;
  }
  unsigned R = mStep.ReadCount++;
  mStep.Reads[R] = Address;
  mStep.ReadWidths[R] = Width;
  mStep.ReadValues[R] = 0;
  mStep.ReadEarly[R] = writewatch::Watched(Address & ~(kPage - 1)) && writewatch::Watched((Address + Width - 1) & ~(kPage - 1));
  if (mStep.ReadEarly[R]) {
    writewatch::ForcedRead(Address, &mStep.ReadValues[R], Width);
  }
}

bool WriteLog::OnRead(siginfo_t *Info, ucontext_t *Context) {
  uint64_t Fault = reinterpret_cast<uint64_t>(Info->si_addr);
  uint64_t Page = Fault & ~(kPage - 1);
  if (!writewatch::Watched(Page)) {
    return false;
  }
  writewatch::CountFault();
  if (mStep.Pending) {
    // The stepped instruction reads a closed page too.
    if (mStep.PageCount == kStepPages) {
      return false;
    }
    mStep.Captured[mStep.PageCount] = false;
    mStep.Pages[mStep.PageCount++] = Page;
    // A load the decoder gave may run into this page: it is logged once.
    bool Logged = false;
    for (unsigned R = 0; R < mStep.ReadCount; ++R) {
      Logged = Logged || (Fault >= mStep.Reads[R] && Fault - mStep.Reads[R] < mStep.ReadWidths[R]);
    }
    if (mStep.Module && !Logged) {
      StepReads(Fault, 1);
    }
    return Protect(Page, PROT_READ);
  }
  uint64_t Rip = uint64_t(Context->uc_mcontext.gregs[REG_RIP]);
  bool Module = InModule(Rip);
  const DecodedInstruction &D = Decoded(Rip, Module ? mHigh - Rip : kMaxInstruction);
  using S = DecodedInstruction::StringOp;
  // What it loads: its operand; for movs the element at RSI instead, for
  // cmps that element and then its own.
  uint64_t Loads[2];
  unsigned LoadCount = 0;
  if (D.What == DecodedInstruction::Op::Load || D.AlsoLoads) {
    if (D.String == S::Movs || D.String == S::Cmps) {
      Loads[LoadCount++] = SourceAddress(D, Context);
    }
    if (D.String != S::Movs) {
      Loads[LoadCount++] = OperandAddress(D, Rip, Context);
    }
  }
  // The decoder's reading must cover the byte that faulted.
  bool Known = false;
  for (unsigned L = 0; L < LoadCount; ++L) {
    Known = Known || (Fault >= Loads[L] && Fault - Loads[L] < D.Width);
  }
  uint64_t Address = LoadCount != 0 ? Loads[0] : Fault;
  if (Known && D.Plain) {
    uint64_t Value = 0;
    if (!writewatch::ForcedRead(Address, &Value, D.Width)) {
      return false;
    }
    if (D.SignExtends && D.Width < 8) {
      unsigned Shift = 64 - 8 * D.Width;
      Value = uint64_t(int64_t(Value << Shift) >> Shift);
    }
    PutRegister(Context, D.HighByte ? D.Register - 4 : D.Register, D.DestinationWidth != 0 ? D.DestinationWidth : D.Width, Value,
                D.HighByte);
    Context->uc_mcontext.gregs[REG_RIP] = greg_t(Rip + D.Length);
    if (Module) {
      writewatch::LogRead(Address, D.Width, Value);
      RunOnInImage(Context);
    }
    return true;
  }
  // Any other form runs alone with the page readable: a load the decoder
  // gives the address and width of (cmp, add r, [m], call [m], a string
  // op's elements in watched memory) is logged as such, else the byte that
  // faulted stands for what it read. A store it then makes is the decoder's
  // too.
  mStep.Pending = true;
  mStep.Module = Module;
  mStep.Known = Known && D.What == DecodedInstruction::Op::Store;
  mStep.Store = mStep.Known;
  mStep.Wrote = false;
  mStep.Address = mStep.Known ? OperandAddress(D, Rip, Context) : 0;
  mStep.Width = mStep.Known ? D.Width : 0;
  mStep.ReadCount = 0;
  mStep.Captured[0] = false;
  mStep.PageCount = 1;
  mStep.Pages[0] = Page;
  if (Module && Known) {
    for (unsigned L = 0; L < LoadCount; ++L) {
      uint64_t Last = Loads[L] + D.Width - 1;
      if (writewatch::Watched(Loads[L] & ~(kPage - 1)) || writewatch::Watched(Last & ~(kPage - 1))) {
        StepReads(Loads[L], D.Width);
      }
    }
  } else if (Module) {
    StepReads(Fault, 1);
  }
  if (!Protect(Page, PROT_READ)) {
    mStep.Pending = false;
    return false;
  }
  Context->uc_mcontext.gregs[REG_EFL] |= greg_t(kFlagTrap);
  return true;
}

bool WriteLog::OnWrite(siginfo_t *Info, ucontext_t *Context) {
  uint64_t Fault = reinterpret_cast<uint64_t>(Info->si_addr);
  uint64_t Page = Fault & ~(kPage - 1);
  if (!writewatch::Watched(Page)) {
    return false;
  }
  writewatch::CountFault();
  if (mStep.Pending) {
    // The stepped instruction reaches a second closed page.
    if (mStep.PageCount == kStepPages) {
      return false;
    }
    mStep.Captured[mStep.PageCount] = mStep.Module && !mStep.Known;
    if (mStep.Captured[mStep.PageCount]) {
      writewatch::ForcedRead(Page, mStep.Before[mStep.PageCount], kPage);
    }
    mStep.Pages[mStep.PageCount++] = Page;
    mStep.Wrote = true;
    writewatch::MarkDirty(Page);
    return Protect(Page, PROT_READ | PROT_WRITE);
  }
  uint64_t Rip = uint64_t(Context->uc_mcontext.gregs[REG_RIP]);
  bool Module = InModule(Rip);
  const DecodedInstruction &D = Decoded(Rip, Module ? mHigh - Rip : kMaxInstruction);
  bool Known = D.What == DecodedInstruction::Op::Store;
  uint64_t Address = Known ? OperandAddress(D, Rip, Context) : Fault;
  // The decoder's reading must cover the byte that faulted.
  Known = Known && Fault >= Address && Fault - Address < D.Width;
  if (Known && D.Plain && (gMethod == Method::Emulate || !CanStep())) {
    uint64_t Value = StoredValue(D, Context);
    if (!writewatch::ForcedWrite(Address, &Value, D.Width)) {
      return false;
    }
    Context->uc_mcontext.gregs[REG_RIP] = greg_t(Rip + D.Length);
    if (Module) {
      writewatch::Log(Address, D.Width, Value);
      RunOnInImage(Context);
    }
    return true;
  }
  // A store that reads its bytes first (add [m], r; xchg) loads them too.
  // A movs's source would have faulted first, were it watched.
  if (Module && Known && D.AlsoLoads && D.String != DecodedInstruction::StringOp::Movs && writewatch::ReadsArmed()) {
    uint64_t Before = 0;
    writewatch::ForcedRead(Address, &Before, D.Width);
    writewatch::LogRead(Address, D.Width, Before);
  }
  writewatch::MarkDirty(Page);
  if (!CanStep()) {
    ++mUnwatched;
    writewatch::Open(Page);
    return true;
  }
  mStep.Pending = true;
  mStep.Module = Module;
  mStep.Store = true;
  mStep.ReadCount = 0;
  mStep.Known = Known;
  mStep.Wrote = true;
  mStep.Address = Address;
  mStep.Width = Known ? D.Width : 0;
  mStep.PageCount = 1;
  mStep.Pages[0] = Page;
  mStep.Captured[0] = Module && !Known;
  if (mStep.Captured[0]) {
    writewatch::ForcedRead(Page, mStep.Before[0], kPage);
  }
  if (!Protect(Page, PROT_READ | PROT_WRITE)) {
    mStep.Pending = false;
    return false;
  }
  Context->uc_mcontext.gregs[REG_EFL] |= greg_t(kFlagTrap);
  return true;
}

bool WriteLog::OnStepped(ucontext_t *Context) {
  mStep.Pending = false;
  Context->uc_mcontext.gregs[REG_EFL] &= ~greg_t(kFlagTrap);
  for (unsigned R = 0; R < mStep.ReadCount; ++R) {
    if (!mStep.ReadEarly[R]) {
      writewatch::ForcedRead(mStep.Reads[R], &mStep.ReadValues[R], mStep.ReadWidths[R]);
    }
    writewatch::LogRead(mStep.Reads[R], mStep.ReadWidths[R], mStep.ReadValues[R]);
  }
  mStep.ReadCount = 0;
  if (mStep.Module) {
    // A known store into memory nobody watches (a movs into SMRAM) is not logged.
    if (mStep.Known && mStep.Wrote) {
      uint64_t Value = 0;
      std::memcpy(&Value, reinterpret_cast<const void *>(mStep.Address), mStep.Width);
      writewatch::Log(mStep.Address, mStep.Width, Value);
    } else if (!mStep.Known) {
      // What the instruction changed, page by page; a store of the same
      // value shows as the byte that faulted.
      bool Any = false;
      for (unsigned P = 0; P < mStep.PageCount; ++P) {
        if (!mStep.Captured[P]) {
          continue;
        }
        const uint8_t *Now = reinterpret_cast<const uint8_t *>(mStep.Pages[P]);
        for (uint64_t N = 0; N < kPage;) {
          if (Now[N] == mStep.Before[P][N]) {
            ++N;
            continue;
          }
          uint64_t End = N;
          while (End < kPage && Now[End] != mStep.Before[P][End]) {
            ++End;
          }
          LogBytes(mStep.Pages[P] + N, Now + N, End - N);
          Any = true;
          N = End;
        }
      }
      if (!Any && mStep.Store) {
        LogBytes(mStep.Address, reinterpret_cast<const uint8_t *>(mStep.Address), 1);
      }
    }
  }
  for (unsigned P = 0; P < mStep.PageCount; ++P) {
    Protect(mStep.Pages[P], writewatch::ClosedProtection(mStep.Pages[P]));
  }
  return true;
}

} // namespace emu
