// Fault containment for calls into the module. A guarded call runs with
// handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP on an alternate
// stack; a fault while a guard is active jumps back to the guard, which
// reports it instead of ending the process. A fault outside any guard goes to
// the handler that was there before. The module's dead loop ends the current
// guarded call as a hang the same way, and so does the watchdog: on the
// virtual clock through AbandonGuardedCall, and, for code that touches no
// device, through a timer on this thread's CPU time (ArmHangBackstop).
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <type_traits>
#include <ucontext.h>
#include <vector>

namespace emu {

struct GuardOutcome {
  enum class Kind { Returned, Fault, Hang };
  Kind What = Kind::Returned;
  std::string Description; // "SIGSEGV reading 0x0 at ZuldMovraSmm.so+0x1234"
  uint64_t Rip = 0;        // where it faulted or was stopped, when known
  // The return addresses on the stack below Rip, innermost first, as the
  // unwind tables give them (a run of one address repeated, as unbounded
  // recursion leaves, kept once); empty where the code there has none.
  std::vector<uint64_t> Callers;

  bool Returned() const { return What == Kind::Returned; }
};

// Runs Body(Arg) under a guard. Guards nest; the innermost one catches.
GuardOutcome RunGuarded(void (*Body)(void *), void *Arg);

template <class Fn> GuardOutcome Guarded(Fn &&Body) {
  using F = std::remove_reference_t<Fn>;
  return RunGuarded([](void *P) { (*static_cast<F *>(P))(); }, const_cast<void *>(static_cast<const void *>(&Body)));
}

bool InsideGuard();

// Asked on every fault, in the order added, before any guard: how emulated
// instructions are carried out (a trapped port access, MMIO, cli/sti) and
// how later a write log can take its page faults. Resolve returns true when
// it has dealt with the fault; execution then resumes from the context as
// it left it. Name, when set, names an address it owns for a fault report.
struct FaultResolver {
  bool (*Resolve)(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context) = nullptr;
  bool (*Name)(void *Data, uint64_t Address, std::string &Out) = nullptr;
  void *Data = nullptr;
};

// False when every slot is taken.
bool AddFaultResolver(const FaultResolver &Resolver);
void RemoveFaultResolver(void *Data);

// Ends the innermost guarded call as a hang; returns only when no guard is
// active (then nothing can be ended and the caller goes on). Reason must
// outlive the jump.
void AbandonGuardedCall(const char *Reason);

// The instruction whose fault a resolver is carrying out right now (a
// trapped port access of the image), or 0 outside any.
uint64_t ResolvingFaultAt();
// A resolver that carries on past the faulting instruction (the image's
// traps running its code on) names each instruction it carries out here.
void SetResolvingFaultAt(uint64_t Rip);
// A code address as fault reports name it: "ZuldMovraSmm.so+0x1234".
std::string CodeAddressName(uint64_t Address);

// The host-time backstop: until disarmed, once this thread has spent Ms of
// CPU time, a guarded call is ended as a hang at the first tick (every 10 ms
// from then) that interrupts an instruction in [CodeLow, CodeHigh): the
// module's own code, which holds none of the emulator's state. Where the
// kernel offers no such timer, nothing is armed and false is returned.
// Progress, when given, is the virtual clock: while it moves the module is
// touching devices, and the clock's own budget is the one to end it, so the
// Ms count again from its last move (up to ten times Ms in all, which ends
// even a module that touches a device once in a long while).
bool ArmHangBackstop(uint64_t Ms, uint64_t CodeLow, uint64_t CodeHigh, const uint64_t *Progress = nullptr);
void DisarmHangBackstop();
// True once an armed backstop has seen enough ticks to end the call: code
// carried out inside a resolver must then hand the module back its own
// instructions, where the next tick can land.
bool HangBackstopDue();

} // namespace emu
