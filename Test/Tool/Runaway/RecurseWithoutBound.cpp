/** @file
  TEST ONLY, never linked into the shipped module: the console as it ships,
  with a walk put in front of every write that calls itself until the stack
  runs out. Nothing stops it but the guard page below the stack.
**/
#include <Uefi.h>

extern "C" {

//
// Never set: the compiler cannot see that the walk has no end.
//
volatile UINT8  mRecursionDone = 0;

UINTN
EFIAPI
__real_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  );

UINTN
EFIAPI
RecurseWithoutBound (
  IN volatile UINT8  *Caller
  )
{
  volatile UINT8  Frame[64];

  if (mRecursionDone != 0) {
    return 0;
  }

  Frame[0] = (UINT8)(Caller[0] + 1);
  //
  // Not a tail call: the frame's byte is read after the inner call returns.
  //
  return RecurseWithoutBound (Frame) + Frame[0];
}

UINTN
EFIAPI
__wrap_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  volatile UINT8  Start = 0;

  return RecurseWithoutBound (&Start) + __real_SerialPortWrite (Buffer, NumberOfBytes);
}

}
