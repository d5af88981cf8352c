/** @file
  TEST ONLY, never linked into the shipped module: the pool library as it
  ships, with one old fault put back by wrapping its FreePool at link time.
  Without an SMRAM copy every buffer goes to gBS->FreePool again, from an SMI
  too.
**/
#include <PiSmm.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

extern UINTN  mSmramRangeCount;

VOID
EFIAPI
__real_FreePool (
  IN VOID  *Buffer
  );

VOID
EFIAPI
__wrap_FreePool (
  IN VOID  *Buffer
  )
{
  if (mSmramRangeCount == 0) {
    gBS->FreePool (Buffer);
    return;
  }

  __real_FreePool (Buffer);
}

}
