/** @file
  Base library: shifts, string lengths and GUID comparison.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

extern "C" {

UINT64
EFIAPI
LShiftU64 (
  IN UINT64  Operand,
  IN UINTN   Count
  )
{
  ASSERT (Count < 64);
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such counts give 0 even when the
  // assertion is compiled out or returns.
  return (Count < 64) ? (Operand << Count) : 0;
}

UINT64
EFIAPI
RShiftU64 (
  IN UINT64  Operand,
  IN UINTN   Count
  )
{
  ASSERT (Count < 64);
  return (Count < 64) ? (Operand >> Count) : 0;
}

UINT64
EFIAPI
MultU64x32 (
  IN UINT64  Multiplicand,
  IN UINT32  Multiplier
  )
{
  // The product is truncated to 64 bits; overflow is not reported.
  return Multiplicand * Multiplier;
}

UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8  *String
  )
{
  UINTN  Length;

  ASSERT (String != NULL);
  if (String == NULL) {
    return 0;
  }

  for (Length = 0; String[Length] != '\0'; Length++) {
  }

  return Length;
}

UINTN
EFIAPI
AsciiStrnLenS (
  IN CONST CHAR8  *String,
  IN UINTN        MaxSize
  )
{
  UINTN  Length;

  if ((String == NULL) || (MaxSize == 0)) {
    return 0;
  }

  // The bound is tested first, so String[MaxSize] is never read. A result equal to MaxSize means
  // no terminator was found within the limit.
  for (Length = 0; (Length < MaxSize) && (String[Length] != '\0'); Length++) {
  }

  return Length;
}

UINTN
EFIAPI
StrLen (
  IN CONST CHAR16  *String
  )
{
  UINTN  Length;

  ASSERT (String != NULL);
  if (String == NULL) {
    return 0;
  }

  // Counts CHAR16 units, not bytes: L"AB" gives 2 though it occupies 6 bytes with its terminator.
  for (Length = 0; String[Length] != 0; Length++) {
  }

  return Length;
}

BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  )
{
  CONST UINT8  *Left;
  CONST UINT8  *Right;
  UINTN        Index;

  Left  = (CONST UINT8 *)Guid1;
  Right = (CONST UINT8 *)Guid2;
  for (Index = 0; Index < sizeof (GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

BOOLEAN
EFIAPI
SaveAndDisableInterrupts (
  VOID
  )
{
  BOOLEAN  InterruptState;

  // Must be read before disabling, or the saved state would be FALSE every time. Callers hand it
  // to SetInterruptState afterwards, which lets such sections nest.
  InterruptState = GetInterruptState ();
  DisableInterrupts ();
  return InterruptState;
}

BOOLEAN
EFIAPI
SetInterruptState (
  IN BOOLEAN  InterruptState
  )
{
  if (InterruptState) {
    EnableInterrupts ();
  } else {
    DisableInterrupts ();
  }

  // This is the state just requested, not the previous one.
  return InterruptState;
}

}
