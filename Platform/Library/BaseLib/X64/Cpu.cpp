/** @file
  Processor services for the image: the real instructions.
**/
#include <Base.h>
#include <Library/BaseLib.h>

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
  UINT32  Eax;
  UINT32  Ebx;
  UINT32  Ecx;
  UINT32  Edx;

  // ECX is zeroed because some leaves select a subleaf by it. All four registers are outputs since
  // CPUID overwrites them, whichever pointers the caller passed.
  __asm__ volatile ("cpuid" : "=a" (Eax), "=b" (Ebx), "=c" (Ecx), "=d" (Edx) : "a" (Index), "c" (0));
  if (RegisterEax != NULL) {
    *RegisterEax = Eax;
  }

  if (RegisterEbx != NULL) {
    *RegisterEbx = Ebx;
  }

  if (RegisterEcx != NULL) {
    *RegisterEcx = Ecx;
  }

  if (RegisterEdx != NULL) {
    *RegisterEdx = Edx;
  }

  return Index;
}

VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  __asm__ volatile ("int3");
}

VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  volatile UINTN  Index;

  // Index is volatile, so the compiler must reload it each time and a debugger can end the loop by
  // changing it.
  for (Index = 0; Index == 0;) {
    __asm__ volatile ("pause");
  }
}

VOID
EFIAPI
EnableInterrupts (
  VOID
  )
{
  // The memory clobber stops the compiler moving memory accesses across the interrupt switch.
  __asm__ volatile ("sti" ::: "memory");
}

VOID
EFIAPI
DisableInterrupts (
  VOID
  )
{
  __asm__ volatile ("cli" ::: "memory");
}

BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  UINT64  Flags;

  __asm__ volatile ("pushfq\n\tpopq %0" : "=r" (Flags) :: "memory");
  // Bit 9 of RFLAGS is the interrupt enable flag.
  return (BOOLEAN)((Flags & 0x200) != 0);
}


}
