/** @file
  Base library: strings, shifts, the jump buffer and processor services.
**/
#ifndef BASE_LIB_H_
#define BASE_LIB_H_

#include <Base.h>

extern "C" {

//
// Non-volatile registers of the Microsoft x64 convention, then the return
// address. The host instance also saves XMM6-XMM15, which its callers expect
// preserved; the image is built without SSE and leaves the area unused.
//
typedef struct {
  UINT64    Rbx;
  UINT64    Rsp;
  UINT64    Rbp;
  UINT64    Rdi;
  UINT64    Rsi;
  UINT64    R12;
  UINT64    R13;
  UINT64    R14;
  UINT64    R15;
  UINT64    Rip;
  UINT64    MxCsr;
  UINT8     XmmBuffer[160];
} BASE_LIBRARY_JUMP_BUFFER;

#define BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT  8

static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rip) == 72, "Rip at 72");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == 88, "XmmBuffer at 88");

/**
  Saves the current context. Returns 0 when called, and the value passed to
  LongJump when that resumes here.
**/
__attribute__((returns_twice))
UINTN
EFIAPI
SetJump (
  OUT BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer
  );

/**
  Resumes the context saved by SetJump; Value must not be 0.
**/
VOID
EFIAPI
LongJump (
  IN BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer,
  IN UINTN                     Value
  );

UINT64
EFIAPI
LShiftU64 (
  IN UINT64  Operand,
  IN UINTN   Count
  );

UINT64
EFIAPI
RShiftU64 (
  IN UINT64  Operand,
  IN UINTN   Count
  );

UINT64
EFIAPI
MultU64x32 (
  IN UINT64  Multiplicand,
  IN UINT32  Multiplier
  );

UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8  *String
  );

UINTN
EFIAPI
AsciiStrnLenS (
  IN CONST CHAR8  *String,
  IN UINTN        MaxSize
  );

UINTN
EFIAPI
StrLen (
  IN CONST CHAR16  *String
  );

BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  );

//
// Processor services. Their instance differs between the image (the real
// instructions) and the host build (the emulated processor).
//

/**
  Executes CPUID. Outputs passed as NULL are not written.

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
  );

VOID
EFIAPI
CpuBreakpoint (
  VOID
  );

VOID
EFIAPI
CpuDeadLoop (
  VOID
  );

VOID
EFIAPI
EnableInterrupts (
  VOID
  );

VOID
EFIAPI
DisableInterrupts (
  VOID
  );

BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  );

BOOLEAN
EFIAPI
SaveAndDisableInterrupts (
  VOID
  );

BOOLEAN
EFIAPI
SetInterruptState (
  IN BOOLEAN  InterruptState
  );

}

#endif
