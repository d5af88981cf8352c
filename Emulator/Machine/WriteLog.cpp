/*
 * Turns faults on watched pages into completed stores and log entries. Resolve sends a SIGSEGV to
 * OnWrite, which either writes the value itself and moves RIP on, or opens the page and sets the
 * trap flag. In the second case the SIGTRAP after that one instruction reaches OnStepped, which
 * logs the result and closes the pages. mStep carries the state from the first signal to the
 * second.
 */
#include "Machine/WriteLog.h"

#include "Image/InstructionDecoder.h"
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

// Bit 8 of RFLAGS: the processor traps after one instruction.
constexpr uint64_t kFlagTrap = 0x100;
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
    // A trap with no step pending is not ours and is left unresolved.
    return Self->mStep.Pending && Self->OnStepped(Context);
  }
  return Signal == SIGSEGV && Self->OnWrite(Info, Context);
}

bool WriteLog::OnWrite(siginfo_t *Info, ucontext_t *Context) {
  // Bit 1 of the page fault error code is set for a write.
  if (!writewatch::Armed() || (Context->uc_mcontext.gregs[REG_ERR] & 2) == 0) {
    return false;
  }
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
    // Copied before the page opens, while it still holds the old bytes.
    if (mStep.Module && !mStep.Known) {
      std::memcpy(mStep.Before[mStep.PageCount], reinterpret_cast<const void *>(Page), kPage);
    }
    mStep.Pages[mStep.PageCount++] = Page;
    writewatch::MarkDirty(Page);
    return Protect(Page, PROT_READ | PROT_WRITE);
  }
  uint64_t Rip = uint64_t(Context->uc_mcontext.gregs[REG_RIP]);
  bool Module = InModule(Rip);
  const DecodedInstruction &D = Decoded(Rip, Module ? mHigh - Rip : kMaxInstruction);
  bool Known = D.What == DecodedInstruction::Op::Store;
  // A store across a page boundary can fault on its second page: 8 bytes at 0x1FFC may fault at
  // 0x2000, so the operand's address can lie below the fault.
  uint64_t Address = Known ? OperandAddress(D, Rip, Context) : Fault;
  // The decoder's reading must cover the byte that faulted.
  Known = Known && Fault >= Address && Fault - Address < D.Width;
  // Where stepping is impossible, a plain store is emulated even if Step was chosen.
  if (Known && D.Plain && (gMethod == Method::Emulate || !CanStep())) {
    uint64_t Value = StoredValue(D, Context);
    if (!writewatch::ForcedWrite(Address, &Value, D.Width)) {
      return false;
    }
    if (Module) {
      writewatch::Log(Address, D.Width, Value);
    }
    // The store is done, so RIP must pass it or it would run again.
    Context->uc_mcontext.gregs[REG_RIP] = greg_t(Rip + D.Length);
    return true;
  }
  writewatch::MarkDirty(Page);
  // RIP stays put, so the store runs again on return, now against the open page.
  if (!CanStep()) {
    ++mUnwatched;
    writewatch::Open(Page);
    return true;
  }
  mStep.Pending = true;
  mStep.Module = Module;
  mStep.Known = Known;
  mStep.Address = Address;
  mStep.Width = Known ? D.Width : 0;
  mStep.PageCount = 1;
  mStep.Pages[0] = Page;
  // A known store is read back from its own address; an unknown one needs the old page to compare
  // with.
  if (Module && !Known) {
    std::memcpy(mStep.Before[0], reinterpret_cast<const void *>(Page), kPage);
  }
  if (!Protect(Page, PROT_READ | PROT_WRITE)) {
    // Cleared so that a later trap is not taken for this step's.
    mStep.Pending = false;
    return false;
  }
  // Set in the saved context, so it takes effect for the resumed instruction.
  Context->uc_mcontext.gregs[REG_EFL] |= greg_t(kFlagTrap);
  return true;
}

bool WriteLog::OnStepped(ucontext_t *Context) {
  mStep.Pending = false;
  // Left set, it would trap after the next instruction too.
  Context->uc_mcontext.gregs[REG_EFL] &= ~greg_t(kFlagTrap);
  if (mStep.Module) {
    if (mStep.Known) {
      uint64_t Value = 0;
      std::memcpy(&Value, reinterpret_cast<const void *>(mStep.Address), mStep.Width);
      writewatch::Log(mStep.Address, mStep.Width, Value);
    } else {
      // What the instruction changed, page by page; a store of the same
      // value shows as the byte that faulted.
      bool Any = false;
      for (unsigned P = 0; P < mStep.PageCount; ++P) {
        const uint8_t *Now = reinterpret_cast<const uint8_t *>(mStep.Pages[P]);
        for (uint64_t N = 0; N < kPage;) {
          if (Now[N] == mStep.Before[P][N]) {
            ++N;
            continue;
          }
          // Each run of changed bytes is logged apart: changes at offsets 0x10 to 0x13 and at 0x15
          // give runs of 4 and 1.
          uint64_t End = N;
          while (End < kPage && Now[End] != mStep.Before[P][End]) {
            ++End;
          }
          LogBytes(mStep.Pages[P] + N, Now + N, End - N);
          Any = true;
          N = End;
        }
      }
      if (!Any) {
        LogBytes(mStep.Address, reinterpret_cast<const uint8_t *>(mStep.Address), 1);
      }
    }
  }
  // Closed again whether or not the module made the store, so that the next write faults.
  for (unsigned P = 0; P < mStep.PageCount; ++P) {
    Protect(mStep.Pages[P], PROT_READ);
  }
  return true;
}

} // namespace emu
