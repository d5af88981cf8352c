/** @file
  TEST ONLY, never linked into the shipped module: the console as it ships,
  with a wait put in front of every write for a flag nothing ever sets. It
  touches no device, so only host time can end it.
**/
#include <Uefi.h>

extern "C" {

volatile UINT32  mSpinDone = 0;

UINTN
EFIAPI
__real_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  );

//
// Its own frame on either form, for the report to name.
//
__attribute__((noinline))
VOID
EFIAPI
SpinWithoutDevice (
  VOID
  )
{
  while (mSpinDone == 0) {
  }
}

UINTN
EFIAPI
__wrap_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  SpinWithoutDevice ();
  return __real_SerialPortWrite (Buffer, NumberOfBytes);
}

}
