#include "Machine/GuardedCall.h"

#include "Core/MemoryLayout.h"
#include "Memory/OpenBus.h"
#include "Memory/WriteWatch.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace emu {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr size_t kAltStackSize = 256 * 1024;
// Return addresses kept for a report, and frames walked at most to find them
// (a stack run out by recursion holds some hundred thousand).
constexpr size_t kCallers = 64;
constexpr uint64_t kMaxFramesWalked = 1 << 20;

// Made for every guarded call: the jump buffer and the callers (read only
// up to CallerCount) are left uninitialised, which would cost more than the
// rest of a quiet call's guard.
struct GuardFrame {
  sigjmp_buf Jump;
  GuardFrame *Outer = nullptr;
  // Filled by the handler; formatted after the jump, outside signal context.
  int Signal = 0;
  uint64_t FaultAddress = 0;
  uint64_t Rip = 0;
  bool Write = false;
  bool HaveAccess = false;
  const char *HangReason = nullptr;
  bool HangAtRip = false; // stopped by the backstop at Rip
  uint64_t Callers[kCallers];
  size_t CallerCount = 0;
};

thread_local GuardFrame *tInnermost = nullptr;
thread_local uint64_t tResolving = 0;

const char *const kBackstopReason = "the event ran past the watchdog's backstop of host time in code that touches no device";

// The backstop's timer, one per thread, made on first use.
// One CPU-time timer per thread, ticking every kBackstopTickMs of the
// thread's CPU time from its first use on: arming and disarming only set
// fields the handler reads, so an event costs no system call. The handler
// counts ticks and ends the event once an armed backstop has seen enough of
// them with the module's code running.
constexpr uint64_t kBackstopTickMs = 10;
struct Backstop {
  bool Made = false;
  bool Failed = false;
  timer_t Timer{};
  volatile uint64_t Low = 0;
  volatile uint64_t High = 0;
  volatile bool Armed = false;
  volatile uint64_t Ticks = 0;
  volatile uint64_t ArmedAt = 0;
  volatile uint64_t Needed = 1;
  volatile uint64_t StartedAt = 0;
  const volatile uint64_t *Progress = nullptr;
  volatile uint64_t SeenProgress = 0;
  ~Backstop() {
    if (Made) {
      timer_delete(Timer);
    }
  }
};
thread_local Backstop tBackstop;
int BackstopSignal() { return SIGRTMIN + 2; }

struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];
bool gInstalled = false;

// Fixed slots: the handler reads them without taking a lock or allocating.
constexpr size_t kResolverSlots = 8;
FaultResolver gResolvers[kResolverSlots];
alignas(16) unsigned char gAltStack[kAltStackSize];

int SlotOf(int Signal) {
  for (size_t N = 0; N < sizeof kSignals / sizeof kSignals[0]; ++N) {
    if (kSignals[N] == Signal) {
      return int(N);
    }
  }
  return -1;
}

void Forward(int Signal, siginfo_t *Info, void *Context) {
  int Slot = SlotOf(Signal);
  const struct sigaction &Prev = gPrevious[Slot];
  if ((Prev.sa_flags & SA_SIGINFO) != 0 && Prev.sa_sigaction != nullptr) {
    Prev.sa_sigaction(Signal, Info, Context);
    return;
  }
  if (Prev.sa_handler != SIG_DFL && Prev.sa_handler != SIG_IGN) {
    Prev.sa_handler(Signal);
    return;
  }
  // Default action: put it back and let the fault happen again.
  sigaction(Signal, &Prev, nullptr);
  if (Info->si_code <= 0) {
    raise(Signal);
  }
}

// The frames below the interrupted instruction at Rip, from the unwind
// tables through the signal frame: the handler runs on the alternate stack,
// so even a stack run out to its guard page can be walked.
void TakeCallers(GuardFrame &Frame, uint64_t Rip) {
  struct Walk {
    GuardFrame *Frame;
    uint64_t Rip;
    bool Below = false;
    uint64_t Walked = 0;
  } State{&Frame, Rip};
  Frame.CallerCount = 0;
  _Unwind_Backtrace(
      [](_Unwind_Context *Context, void *Data) {
        Walk &W = *static_cast<Walk *>(Data);
        const uint64_t Ip = uint64_t(_Unwind_GetIP(Context));
        GuardFrame &F = *W.Frame;
        if (!W.Below) {
          // The handler's own frames, up to the one the signal interrupted.
          W.Below = Ip == W.Rip;
        } else if (F.CallerCount == 0 || F.Callers[F.CallerCount - 1] != Ip) {
          F.Callers[F.CallerCount++] = Ip;
        }
        return F.CallerCount < kCallers && ++W.Walked < kMaxFramesWalked ? _URC_NO_REASON : _URC_END_OF_STACK;
      },
      &State);
}

void OnFault(int Signal, siginfo_t *Info, void *Context) {
  // A first touch of the open bus is no fault: the page is backed and the access resumes.
  if (Signal == SIGSEGV && (openbus::HandleFault(reinterpret_cast<uint64_t>(Info->si_addr)) ||
                            writewatch::HandleFault(Info, static_cast<ucontext_t *>(Context)))) {
    return;
  }
  const uint64_t Outer = tResolving;
  tResolving = uint64_t(static_cast<ucontext_t *>(Context)->uc_mcontext.gregs[REG_RIP]);
  for (const FaultResolver &R : gResolvers) {
    if (R.Resolve != nullptr && R.Resolve(R.Data, Signal, Info, static_cast<ucontext_t *>(Context))) {
      tResolving = Outer;
      return;
    }
  }
  tResolving = Outer;
  GuardFrame *Frame = tInnermost;
  if (Frame == nullptr) {
    Forward(Signal, Info, Context);
    return;
  }
  const ucontext_t *Uc = static_cast<const ucontext_t *>(Context);
  Frame->Signal = Signal;
  Frame->FaultAddress = reinterpret_cast<uint64_t>(Info->si_addr);
  Frame->Rip = uint64_t(Uc->uc_mcontext.gregs[REG_RIP]);
  Frame->HaveAccess = Signal == SIGSEGV || Signal == SIGBUS;
  Frame->Write = (Uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  Frame->HangReason = nullptr;
  TakeCallers(*Frame, Frame->Rip);
  tInnermost = Frame->Outer;
  siglongjmp(Frame->Jump, 1);
}

bool BackstopSpent(const Backstop &B) { return B.Ticks - B.ArmedAt >= B.Needed || B.Ticks - B.StartedAt >= 10 * B.Needed; }

// Ends the guarded call only where the module's own code was interrupted:
// anywhere else (the emulator serving it) the next tick tries again.
void OnBackstop(int, siginfo_t *, void *Context) {
  Backstop &B = tBackstop;
  B.Ticks = B.Ticks + 1;
  GuardFrame *Frame = tInnermost;
  const uint64_t Rip = uint64_t(static_cast<const ucontext_t *>(Context)->uc_mcontext.gregs[REG_RIP]);
  if (B.Armed && B.Progress != nullptr && *B.Progress != B.SeenProgress) {
    B.SeenProgress = *B.Progress;
    B.ArmedAt = B.Ticks;
  }
  const bool Spent = BackstopSpent(B);
  if (Frame == nullptr || !B.Armed || !Spent || Rip < B.Low || Rip >= B.High) {
    return;
  }
  Frame->Rip = Rip;
  Frame->HangReason = kBackstopReason;
  Frame->HangAtRip = true;
  TakeCallers(*Frame, Rip);
  tInnermost = Frame->Outer;
  // The guard keeps no signal mask (RunGuarded): the one signal this
  // handler blocks is let through again before the jump leaves it.
  sigset_t Blocked;
  sigemptyset(&Blocked);
  sigaddset(&Blocked, BackstopSignal());
  pthread_sigmask(SIG_UNBLOCK, &Blocked, nullptr);
  siglongjmp(Frame->Jump, 1);
}

void Install() {
  if (gInstalled) {
    return;
  }
  // Keep an alternate stack already set up (a sanitizer's); else use ours.
  stack_t Current;
  if (sigaltstack(nullptr, &Current) == 0 && (Current.ss_flags & SS_DISABLE) != 0) {
    stack_t Mine{};
    Mine.ss_sp = gAltStack;
    Mine.ss_size = sizeof gAltStack;
    sigaltstack(&Mine, nullptr);
  }
  struct sigaction Action {};
  Action.sa_sigaction = OnFault;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&Action.sa_mask);
  for (size_t N = 0; N < sizeof kSignals / sizeof kSignals[0]; ++N) {
    sigaction(kSignals[N], &Action, &gPrevious[N]);
  }
  gInstalled = true;
}

std::string Where(uint64_t Address) {
  for (const FaultResolver &R : gResolvers) {
    std::string Named;
    if (R.Name != nullptr && R.Name(R.Data, Address, Named)) {
      return Named;
    }
  }
  Dl_info Info{};
  char Text[256];
  if (dladdr(reinterpret_cast<void *>(Address), &Info) != 0 && Info.dli_fname != nullptr) {
    const char *Base = std::strrchr(Info.dli_fname, '/');
    Base = Base != nullptr ? Base + 1 : Info.dli_fname;
    std::snprintf(Text, sizeof Text, "%s+0x%llx", Base,
                  static_cast<unsigned long long>(Address - reinterpret_cast<uint64_t>(Info.dli_fbase)));
  } else {
    std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Address));
  }
  return Text;
}

// Whether Address is the host's own stack or the guard gap below it, where a
// module's unbounded recursion ends.
bool InHostStack(uint64_t Address) {
  FILE *Maps = std::fopen("/proc/self/maps", "r");
  if (Maps == nullptr) {
    return false;
  }
  char Line[512];
  bool Found = false;
  while (!Found && std::fgets(Line, sizeof Line, Maps) != nullptr) {
    unsigned long long Low = 0;
    unsigned long long High = 0;
    if (std::strstr(Line, "[stack]") != nullptr && std::sscanf(Line, "%llx-%llx", &Low, &High) == 2) {
      constexpr uint64_t kGuardGap = 2u << 20;
      Found = Address < High && Address + kGuardGap >= Low;
    }
  }
  std::fclose(Maps);
  return Found;
}

// What a faulting access reached: a number where the module computed it (an
// emulated address or any unmapped one); where it is the host's own memory,
// what that is, since its number moves run to run.
std::string AccessTarget(uint64_t Address) {
  char Text[64];
  if (InHostStack(Address)) {
    return "the host stack's end";
  }
  Dl_info Info{};
  if (Address >= layout::kOpenBusEnd && dladdr(reinterpret_cast<void *>(Address), &Info) != 0 && Info.dli_fname != nullptr) {
    return Where(Address);
  }
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Address));
  return Text;
}

std::string Describe(const GuardFrame &F) {
  char Text[320];
  const char *Name = F.Signal == SIGSEGV  ? "SIGSEGV"
                     : F.Signal == SIGBUS ? "SIGBUS"
                     : F.Signal == SIGILL ? "SIGILL"
                     : F.Signal == SIGFPE ? "SIGFPE"
                                          : "SIGTRAP";
  if (F.HaveAccess) {
    std::snprintf(Text, sizeof Text, "%s %s %s at %s", Name, F.Write ? "writing" : "reading", AccessTarget(F.FaultAddress).c_str(),
                  Where(F.Rip).c_str());
  } else {
    std::snprintf(Text, sizeof Text, "%s at %s", Name, Where(F.Rip).c_str());
  }
  return Text;
}

} // namespace

bool InsideGuard() { return tInnermost != nullptr; }

bool AddFaultResolver(const FaultResolver &Resolver) {
  Install();
  for (FaultResolver &Slot : gResolvers) {
    if (Slot.Resolve == nullptr) {
      Slot.Name = Resolver.Name;
      Slot.Data = Resolver.Data;
      Slot.Resolve = Resolver.Resolve;
      return true;
    }
  }
  return false;
}

void RemoveFaultResolver(void *Data) {
  for (FaultResolver &Slot : gResolvers) {
    if (Slot.Data == Data) {
      Slot = FaultResolver();
    }
  }
}

GuardOutcome RunGuarded(void (*Body)(void *), void *Arg) {
  Install();
  GuardFrame Frame;
  Frame.Outer = tInnermost;
  const uint64_t Resolving = tResolving;
  GuardOutcome Outcome;
  // No mask saved, which would cost a system call per call: the fault
  // handlers block nothing (SA_NODEFER, an empty mask) and the backstop's
  // unblocks its signal before it jumps, so the mask at a jump is the
  // mask here.
  if (sigsetjmp(Frame.Jump, 0) == 0) {
    tInnermost = &Frame;
    Body(Arg);
    tInnermost = Frame.Outer;
    return Outcome;
  }
  // A jump from inside a resolver skipped its own restore.
  tResolving = Resolving;
  if (Frame.HangReason != nullptr) {
    Outcome.What = GuardOutcome::Kind::Hang;
    Outcome.Description = Frame.HangReason;
    if (Frame.HangAtRip) {
      Outcome.Rip = Frame.Rip;
      Outcome.Description += ", at " + Where(Frame.Rip);
    }
  } else {
    Outcome.What = GuardOutcome::Kind::Fault;
    Outcome.Description = Describe(Frame);
    Outcome.Rip = Frame.Rip;
  }
  if (Outcome.Rip != 0) {
    Outcome.Callers.assign(Frame.Callers, Frame.Callers + Frame.CallerCount);
  }
  return Outcome;
}

uint64_t ResolvingFaultAt() { return tResolving; }

void SetResolvingFaultAt(uint64_t Rip) { tResolving = Rip; }

std::string CodeAddressName(uint64_t Address) { return Where(Address); }

bool ArmHangBackstop(uint64_t Ms, uint64_t CodeLow, uint64_t CodeHigh, const uint64_t *Progress) {
  Backstop &B = tBackstop;
  if (!B.Made && !B.Failed) {
    struct sigaction Action {};
    Action.sa_sigaction = OnBackstop;
    Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&Action.sa_mask);
    sigevent Event{};
    Event.sigev_notify = SIGEV_THREAD_ID;
    Event.sigev_signo = BackstopSignal();
    Event._sigev_un._tid = pid_t(syscall(SYS_gettid));
    B.Made = sigaction(BackstopSignal(), &Action, nullptr) == 0 && timer_create(CLOCK_THREAD_CPUTIME_ID, &Event, &B.Timer) == 0;
    if (B.Made) {
      itimerspec Period{};
      Period.it_value.tv_nsec = long(kBackstopTickMs) * 1000000L;
      Period.it_interval = Period.it_value;
      B.Made = timer_settime(B.Timer, 0, &Period, nullptr) == 0;
    }
    B.Failed = !B.Made;
    // A child of fork() has no timers: it makes its own at its first event.
    static const bool AtFork = pthread_atfork(nullptr, nullptr, [] { tBackstop.Made = false; }) == 0;
    (void)AtFork;
  }
  if (!B.Made) {
    return false;
  }
  B.Armed = false;
  B.Low = CodeLow;
  B.High = CodeHigh;
  B.Needed = Ms / kBackstopTickMs + 1;
  B.ArmedAt = B.Ticks;
  B.StartedAt = B.Ticks;
  B.Progress = Progress;
  B.SeenProgress = Progress != nullptr ? *Progress : 0;
  B.Armed = true;
  return true;
}

void DisarmHangBackstop() { tBackstop.Armed = false; }

bool HangBackstopDue() { return tBackstop.Armed && BackstopSpent(tBackstop); }

void AbandonGuardedCall(const char *Reason) {
  GuardFrame *Frame = tInnermost;
  if (Frame == nullptr) {
    return;
  }
  Frame->HangReason = Reason;
  tInnermost = Frame->Outer;
  siglongjmp(Frame->Jump, 1);
}

} // namespace emu
