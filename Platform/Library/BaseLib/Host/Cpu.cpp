/** @file
  Processor services for the host build: the emulated processor behind
  gHostCpuPort. Without one, CPUID answers zeros and a breakpoint returns.
**/
#include <Base.h>
#include <Host/HostCpuPort.h>
#include <Library/BaseLib.h>

HOST_CPU_PORT  *gHostCpuPort;

extern "C" {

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
  HOST_CPUID_RESULT  Result;

  Result.Eax = 0;
  Result.Ebx = 0;
  Result.Ecx = 0;
  Result.Edx = 0;
  if (gHostCpuPort != NULL) {
    gHostCpuPort->Cpuid (gHostCpuPort->Context, Index, 0, &Result);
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

VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  if (gHostCpuPort != NULL) {
    gHostCpuPort->Breakpoint (gHostCpuPort->Context, (UINT64)(UINTN)__builtin_return_address (0));
  }
}

VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  //
  // The emulator ends the current call; it does not return here.
  //
  if (gHostCpuPort != NULL) {
    gHostCpuPort->DeadLoop (gHostCpuPort->Context);
  }
}

VOID
EFIAPI
EnableInterrupts (
  VOID
  )
{
  if (gHostCpuPort != NULL) {
    gHostCpuPort->SetInterruptFlag (gHostCpuPort->Context, TRUE);
  }
}

VOID
EFIAPI
DisableInterrupts (
  VOID
  )
{
  if (gHostCpuPort != NULL) {
    gHostCpuPort->SetInterruptFlag (gHostCpuPort->Context, FALSE);
  }
}

BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  return (gHostCpuPort != NULL) ? gHostCpuPort->GetInterruptFlag (gHostCpuPort->Context) : FALSE;
}


}
