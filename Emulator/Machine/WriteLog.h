// Carries out the stores, and the loads, that fault on watched memory while
// an event runs (Memory/WriteWatch.h), and logs those the module made: the faulting
// instruction's RIP lies in the module's code (the host build's mapping or
// the image's pages). Any other RIP is the emulator's own (a service writing
// its out-parameters): carried out, not logged.
//
// A store the decoder knows (mov r/m of 8 to 64 bits, mov of an immediate)
// is emulated: the value is written past the protection and RIP steps over
// the instruction, one fault a store. Any other form opens the page and
// runs the instruction alone under the trap flag, then closes the page and
// logs what it stored. A load is the same: a mov the decoder knows is read
// past the protection into its register; any other form runs alone with the
// page readable and is logged at the width and address the decoder gives
// (cmp, call through memory, a string op's element, a read-modify-write
// form, which logs its store so too), else as the byte that faulted. Under
// valgrind, where the trap flag does nothing, such a page stays open for the
// rest of the event and is counted in Unwatched.
#pragma once

#include <csignal>
#include <cstdint>
#include <ucontext.h>

namespace emu {

class WriteLog {
public:
  WriteLog();
  ~WriteLog();
  WriteLog(const WriteLog &) = delete;
  WriteLog &operator=(const WriteLog &) = delete;

  void SetModuleCode(uint64_t Low, uint64_t High);

  // How a decoded store is carried out; the benchmarks measure both.
  enum class Method : uint8_t { Emulate, Step };
  static void SetMethod(Method M);

  // Pages left open during an event because a store could not be stepped.
  uint64_t Unwatched() const { return mUnwatched; }

private:
  static bool Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context);
  bool OnWrite(siginfo_t *Info, ucontext_t *Context);
  bool OnRead(siginfo_t *Info, ucontext_t *Context);
  bool OnStepped(ucontext_t *Context);
  bool InModule(uint64_t Rip) const { return Rip >= mLow && Rip < mHigh; }
  void StepReads(uint64_t Address, uint8_t Width);

  static constexpr unsigned kStepPages = 4;
  static constexpr uint64_t kPage = 0x1000;
  struct Step {
    bool Pending = false;
    bool Module = false;
    bool Store = false; // stepped for a store, not a load
    bool Known = false; // Address and Width, of the store, are the decoder's
    bool Wrote = false; // the store reached a watched page
    uint64_t Address = 0;
    uint8_t Width = 0;
    unsigned PageCount = 0;
    uint64_t Pages[kStepPages] = {};
    bool Captured[kStepPages] = {}; // Before holds the page
    unsigned ReadCount = 0;
    uint64_t Reads[kStepPages] = {}; // the module's loads that faulted
    uint8_t ReadWidths[kStepPages] = {};
    uint64_t ReadValues[kStepPages] = {}; // as the instruction found them
    bool ReadEarly[kStepPages] = {};      // ReadValues taken at the fault
    alignas(16) uint8_t Before[kStepPages][kPage]; // of an unknown form's pages
  };

  uint64_t mLow = 0;
  uint64_t mHigh = 0;
  uint64_t mUnwatched = 0;
  Step mStep;
};

} // namespace emu
