/** @file
  TEST ONLY, never linked into the shipped module: the console as it ships,
  with a wait for the second UART's transmitter put in front of every write,
  without the bound the console's own waits keep. On a stuck UART it never
  ends.
**/
#include <Uefi.h>
#include <Library/IoLib.h>

#define UNBOUNDED_WAIT_LSR     (0x2F8 + 5)
#define UNBOUNDED_WAIT_TEMT    0x40

extern "C" {

UINTN
EFIAPI
__real_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  );

UINTN
EFIAPI
__wrap_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  while ((IoRead8 (UNBOUNDED_WAIT_LSR) & UNBOUNDED_WAIT_TEMT) == 0) {
  }

  return __real_SerialPortWrite (Buffer, NumberOfBytes);
}

}
