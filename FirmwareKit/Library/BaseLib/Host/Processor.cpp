/** @file
  Processor services for the host build, through gHostCpuPort. With no
  processor (or no such service in it) CPUID answers zeros, a breakpoint or a
  dead loop returns at once, and interrupts read as disabled, as in SMM.
**/
#include <Base.h>
#include <Host/HostCpuPort.h>
#include <Library/BaseLib.h>

extern "C" {

/**
  Asks the emulated processor for CPUID leaf Index, sub-leaf 0.

  @param[in]  Index        The leaf.
  @param[out] RegisterEax  EAX of the answer; not written if NULL.
  @param[out] RegisterEbx  EBX of the answer; not written if NULL.
  @param[out] RegisterEcx  ECX of the answer; not written if NULL.
  @param[out] RegisterEdx  EDX of the answer; not written if NULL.

  @return Index.
**/
UINT32
EFIAPI
AsmCpuid (
  IN  UINT32  Index,
  OUT UINT32  *RegisterEax  OPTIONAL,
  OUT UINT32  *RegisterEbx  OPTIONAL,
  OUT UINT32  *RegisterEcx  OPTIONAL,
  OUT UINT32  *RegisterEdx  OPTIONAL
  )
{
  HOST_CPU_PORT      *Cpu;
  HOST_CPUID_RESULT  Result;

  Result.Eax = 0;
  Result.Ebx = 0;
  Result.Ecx = 0;
  Result.Edx = 0;

  Cpu = gHostCpuPort;
  if ((Cpu != NULL) && (Cpu->Cpuid != NULL)) {
    Cpu->Cpuid (Cpu->Context, Index, 0, &Result);
  }

  if (RegisterEax != NULL) {
    *RegisterEax = Result.Eax;
  }

  if (RegisterEbx != NULL) {
    *RegisterEbx = Result.Ebx;
  }

  if (RegisterEcx != NULL) {
    *RegisterEcx = Result.Ecx;
  }

  if (RegisterEdx != NULL) {
    *RegisterEdx = Result.Edx;
  }

  return Index;
}

/**
  Reports a breakpoint, with the address it returns to, to the emulated
  processor; execution goes on when it returns.
**/
VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu != NULL) && (Cpu->Breakpoint != NULL)) {
    Cpu->Breakpoint (Cpu->Context, (UINT64)(UINTN)__builtin_return_address (0));
  }
}

/**
  Reports a dead loop to the emulated processor, which decides how the
  current call ends. A host process cannot spin for ever, so when the
  processor returns, so does this.
**/
VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu != NULL) && (Cpu->DeadLoop != NULL)) {
    Cpu->DeadLoop (Cpu->Context);
  }
}

/**
  Sets the emulated interrupt flag.
**/
VOID
EFIAPI
EnableInterrupts (
  VOID
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu != NULL) && (Cpu->SetInterruptFlag != NULL)) {
    Cpu->SetInterruptFlag (Cpu->Context, TRUE);
  }
}

/**
  Clears the emulated interrupt flag.
**/
VOID
EFIAPI
DisableInterrupts (
  VOID
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu != NULL) && (Cpu->SetInterruptFlag != NULL)) {
    Cpu->SetInterruptFlag (Cpu->Context, FALSE);
  }
}

/**
  Reads the emulated interrupt flag.

  @retval TRUE   Interrupts are enabled.
  @retval FALSE  Interrupts are disabled, or there is no processor.
**/
BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu == NULL) || (Cpu->GetInterruptFlag == NULL)) {
    return FALSE;
  }

  return (BOOLEAN)(Cpu->GetInterruptFlag (Cpu->Context) != FALSE);
}

}
