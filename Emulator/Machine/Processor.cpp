/*
 * Fills a table of callbacks through which the module reaches the emulated machine. Each callback
 * gets the table's context pointer back, turns it into the object and forwards port I/O and MMIO
 * to the bus or memory. CPUID, breakpoints and interrupt flag writes are handled here and traced
 * at the virtual clock's time.
 */
#include "Machine/Processor.h"

#include "Machine/GuardedCall.h"

namespace emu {

namespace {

Processor &Self(VOID *Context) { return *static_cast<Processor *>(Context); }

} // namespace

// The references are kept, so the five objects must outlive this one; the table holds this
// object's address.
Processor::Processor(VirtualClock &Clock, AccessTrace &Trace, IoBus &Bus, PhysicalMemory &Memory, const CpuidTable &Cpuid)
    : mClock(Clock), mTrace(Trace), mBus(Bus), mMemory(Memory), mCpuid(Cpuid) {
  mPort.Revision = HOST_CPU_PORT_REVISION;
  mPort.Context = this;
  mPort.IoRead = IoRead;
  mPort.IoWrite = IoWrite;
  mPort.MmioRead = MmioRead;
  mPort.MmioWrite = MmioWrite;
  // Qualified because the constructor's parameter Cpuid hides the method.
  mPort.Cpuid = Processor::Cpuid;
  mPort.Breakpoint = Breakpoint;
  mPort.DeadLoop = DeadLoop;
  mPort.SetInterruptFlag = SetInterruptFlag;
  mPort.GetInterruptFlag = GetInterruptFlag;
}

UINT32 EFIAPI Processor::IoRead(VOID *Context, UINT16 Port, UINT8 Width) { return Self(Context).mBus.Read(Port, Width); }

VOID EFIAPI Processor::IoWrite(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value) { Self(Context).mBus.Write(Port, Width, Value); }

UINT32 EFIAPI Processor::MmioRead(VOID *Context, UINT64 Address, UINT8 Width) { return Self(Context).mMemory.MmioRead(Address, Width); }

VOID EFIAPI Processor::MmioWrite(VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value) {
  Self(Context).mMemory.MmioWrite(Address, Width, Value);
}

// The answer depends on Leaf alone; SubLeaf is ignored. A null Result still leaves a trace record.
VOID EFIAPI Processor::Cpuid(VOID *Context, UINT32 Leaf, UINT32 SubLeaf, HOST_CPUID_RESULT *Result) {
  Processor &P = Self(Context);
  CpuidAnswer A = P.mCpuid.Get(Leaf);
  P.mTrace.Record(P.mClock.NowNs(), AccessKind::Cpuid, 0, Leaf, A.Eax);
  if (Result != nullptr) {
    Result->Eax = A.Eax;
    Result->Ebx = A.Ebx;
    Result->Ecx = A.Ecx;
    Result->Edx = A.Edx;
  }
}

VOID EFIAPI Processor::Breakpoint(VOID *Context, UINT64 ReturnAddress) {
  Processor &P = Self(Context);
  size_t Console = P.mConsoleBytes ? P.mConsoleBytes() : 0;
  // With base 0x400000, return address 0x401234 gives 0x1234. With no base, or an address below
  // it, the absolute address stands.
  uint64_t Offset = P.mModuleBase != 0 && ReturnAddress >= P.mModuleBase ? ReturnAddress - P.mModuleBase : ReturnAddress;
  P.mBreakpoints.push_back(BreakpointRecord{ReturnAddress, Offset, Console, P.mClock.NowNs()});
  P.mTrace.Record(P.mClock.NowNs(), AccessKind::Breakpoint, 0, Offset, 0);
}

VOID EFIAPI Processor::DeadLoop(VOID *Context) {
  Processor &P = Self(Context);
  // Counted first, because an abandoned call does not come back here.
  ++P.mDeadLoops;
  AbandonGuardedCall("hang: the module entered its dead loop");
  // No guard: nothing can be abandoned, so return as a debugger would.
}

VOID EFIAPI Processor::SetInterruptFlag(VOID *Context, BOOLEAN Enabled) {
  Processor &P = Self(Context);
  P.mInterrupts = Enabled != 0;
  P.mTrace.Record(P.mClock.NowNs(), AccessKind::InterruptFlag, 0, 0, P.mInterrupts ? 1 : 0);
}

BOOLEAN EFIAPI Processor::GetInterruptFlag(VOID *Context) { return Self(Context).mInterrupts ? 1 : 0; }

} // namespace emu
