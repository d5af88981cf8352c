// The processor-facing instructions of the image, carried out when they
// fault in user mode: in/out at 8, 16 and 32 bits (immediate and DX forms)
// reach the I/O bus, loads and stores to a trapped MMIO range reach its
// device, cli/sti set the emulated interrupt flag and the patched pushfq
// reads it, cpuid answers from the machine's table where the kernel makes
// cpuid fault, and int3 is recorded as a breakpoint. Each goes through the
// same HOST_CPU_PORT table the host build's libraries call, so the bus, the
// devices, the trace and the clock see the same accesses from either build.
// A fault this does not recognise is left to the fault guard.
//
// A signal a trap is dear beside the instructions between traps, so once a
// trap (or a logged load or store of the image, Machine/WriteLog.h) is
// carried out, the code after it is carried out here too (RunOn), up to the
// first instruction this does not know or whose memory it cannot reach as
// the processor would: ports, the register arithmetic, jumps, calls and
// returns within the code, and loads and stores to SMRAM, the stack and
// watched memory, each logged as its fault would have logged it.
#pragma once

#include "Core/Efi.h"
#include "Image/MmioTraps.h"

#include <Host/HostCpuPort.h>

#include <csignal>
#include <pthread.h>
#include <cstdint>
#include <string>
#include <ucontext.h>
#include <vector>

namespace emu {

class LoadedImage;

class ImageTraps {
public:
  // Code ranges are those of Image; Cpu carries the accesses out. While
  // traps live, cpuid faults on this thread where the kernel offers it (the
  // switch costs a model-specific register write, too dear per call); host
  // code that executes cpuid meanwhile gets the real answers.
  ImageTraps(HOST_CPU_PORT &Cpu, const LoadedImage &Image);
  // Code at [Low, High) that is not an image (tests run a few instructions).
  ImageTraps(HOST_CPU_PORT &Cpu, uint64_t Low, uint64_t High);
  ~ImageTraps();
  ImageTraps(const ImageTraps &) = delete;
  ImageTraps &operator=(const ImageTraps &) = delete;

  // Loads and stores from image code to [Base, Base + Size) are MMIO; the
  // caller makes the pages fault (PhysicalMemory::ProtectForTraps).
  void AddMmio(uint64_t Base, uint64_t Size);

  // True when this kernel can make cpuid fault in user mode; otherwise the
  // image sees the host's own answers.
  static bool CpuidFaulting();

  uint64_t Trapped() const { return mTrapped; }

  // After the write log has carried out a load or store of the image's
  // code on this thread: the code after it runs on under the traps that
  // live here (none: nothing happens).
  static void RunOnAfterAccess(ucontext_t *Context);
  // Instructions carried out past their trap, since the traps were made.
  uint64_t RanOn() const { return mRanOn; }
  // Memory, not watched, that code run on may reach as the processor would
  // (the stack only when OnThread: the code runs on the thread that made
  // the traps).
  bool LoadReaches(uint64_t Address, uint64_t Length, bool OnThread) const;
  bool StoreReaches(uint64_t Address, uint64_t Length, bool OnThread) const;

private:
  static bool Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context);
  static bool Name(void *Data, uint64_t Address, std::string &Out);
  bool Carry(int Signal, siginfo_t *Info, ucontext_t *Context);
  bool InCode(uint64_t Address) const;
  void Register();

  // Carries out instructions from Context's RIP on, with this build's
  // decoder (none: nothing).
  void RunOn(ucontext_t *Context);
  // The code range that holds Address (found by InCode), or Address alone.
  void CodeRangeOf(uint64_t Address, uint64_t &Low, uint64_t &High) const;
  // The stack of the thread that made the traps, less a margin above its
  // end, where a runaway push is left to fault as the module's own.
  uint64_t mStackLow = 0;
  uint64_t mStackHigh = 0;
  pthread_t mThread{};
  uint64_t mRanOn = 0;

  bool mCpuidFaulting = false;

  struct Range {
    uint64_t Low;
    uint64_t High;
  };
  HOST_CPU_PORT &mCpu;
  const LoadedImage *mImage = nullptr;
  Range mCode{0, 0};
  // The executable ranges, kept here for the run's every instruction.
  static constexpr size_t kCodeRanges = 4;
  Range mCodeRanges[kCodeRanges] = {};
  size_t mCodeRangeCount = 0;
  MmioRanges mMmio;
  uint64_t mTrapped = 0;
};

} // namespace emu
