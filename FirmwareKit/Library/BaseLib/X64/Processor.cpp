/** @file
  Processor services for the image: the instructions themselves.
**/
#include <Base.h>
#include <Library/BaseLib.h>

#define X64_RFLAGS_IF  0x200

extern "C" {

/**
  Executes CPUID for leaf Index, sub-leaf 0.

  @param[in]  Index        The leaf, loaded into EAX.
  @param[out] RegisterEax  EAX afterwards; not written if NULL.
  @param[out] RegisterEbx  EBX afterwards; not written if NULL.
  @param[out] RegisterEcx  ECX afterwards; not written if NULL.
  @param[out] RegisterEdx  EDX afterwards; not written if NULL.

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
  UINT32  Eax;
  UINT32  Ebx;
  UINT32  Ecx;
  UINT32  Edx;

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

/**
  Executes INT3: a debugger, if any, takes over; otherwise the platform's
  breakpoint handler decides.
**/
VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  __asm__ volatile ("int3" ::: "memory");
}

/**
  Spins for ever; a debugger may leave by changing the loop variable.
**/
VOID
EFIAPI
CpuDeadLoop (
  VOID
  )
{
  volatile UINTN  Index;

  for (Index = 0; Index == 0; ) {
    __asm__ volatile ("pause");
  }
}

/**
  Sets the interrupt flag.
**/
VOID
EFIAPI
EnableInterrupts (
  VOID
  )
{
  __asm__ volatile ("sti" ::: "memory");
}

/**
  Clears the interrupt flag.
**/
VOID
EFIAPI
DisableInterrupts (
  VOID
  )
{
  __asm__ volatile ("cli" ::: "memory");
}

/**
  Reads the interrupt flag.

  @retval TRUE   Interrupts are enabled.
  @retval FALSE  Interrupts are disabled.
**/
BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  UINT64  Flags;

  //
  // The image has no red zone, so the push below RSP is safe.
  //
  __asm__ volatile ("pushfq\n\tpopq %0" : "=r" (Flags) :: "memory");
  return (BOOLEAN)((Flags & X64_RFLAGS_IF) != 0);
}

}
