// The processor the module's host-build libraries reach through the
// HOST_CPU_PORT table: port I/O to the I/O bus, MMIO to physical memory,
// CPUID from the machine's answers, breakpoints recorded (execution goes on,
// as after a debugger's "go"), the dead loop ending the current call as a
// hang, and the interrupt flag.
#pragma once

#include "Core/Efi.h"

#include <Host/HostCpuPort.h>

#include "Bus/AccessTrace.h"
#include "Bus/IoBus.h"
#include "Bus/VirtualClock.h"
#include "Core/CpuidTable.h"
#include "Memory/PhysicalMemory.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace emu {

struct BreakpointRecord {
  uint64_t ReturnAddress; // absolute
  uint64_t ModuleOffset;  // from the module's load base
  size_t ConsoleBytes;    // bytes the first UART had taken when it hit
  uint64_t TimeNs;
};

class Processor {
public:
  Processor(VirtualClock &Clock, AccessTrace &Trace, IoBus &Bus, PhysicalMemory &Memory, const CpuidTable &Cpuid);
  Processor(const Processor &) = delete;
  Processor &operator=(const Processor &) = delete;

  HOST_CPU_PORT *Port() { return &mPort; }

  void SetModuleBase(uint64_t Base) { mModuleBase = Base; }
  void SetConsoleCounter(std::function<size_t()> Counter) { mConsoleBytes = std::move(Counter); }

  const std::vector<BreakpointRecord> &Breakpoints() const { return mBreakpoints; }
  bool InterruptsEnabled() const { return mInterrupts; }
  void SetInterruptsEnabled(bool On) { mInterrupts = On; }
  uint64_t DeadLoops() const { return mDeadLoops; }

private:
  static UINT32 EFIAPI IoRead(VOID *Context, UINT16 Port, UINT8 Width);
  static VOID EFIAPI IoWrite(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  static UINT32 EFIAPI MmioRead(VOID *Context, UINT64 Address, UINT8 Width);
  static VOID EFIAPI MmioWrite(VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value);
  static VOID EFIAPI Cpuid(VOID *Context, UINT32 Leaf, UINT32 SubLeaf, HOST_CPUID_RESULT *Result);
  static VOID EFIAPI Breakpoint(VOID *Context, UINT64 ReturnAddress);
  static VOID EFIAPI DeadLoop(VOID *Context);
  static VOID EFIAPI SetInterruptFlag(VOID *Context, BOOLEAN Enabled);
  static BOOLEAN EFIAPI GetInterruptFlag(VOID *Context);

  VirtualClock &mClock;
  AccessTrace &mTrace;
  IoBus &mBus;
  PhysicalMemory &mMemory;
  const CpuidTable &mCpuid;
  HOST_CPU_PORT mPort{};
  uint64_t mModuleBase = 0;
  std::function<size_t()> mConsoleBytes;
  std::vector<BreakpointRecord> mBreakpoints;
  bool mInterrupts = false;
  uint64_t mDeadLoops = 0;
};

} // namespace emu
