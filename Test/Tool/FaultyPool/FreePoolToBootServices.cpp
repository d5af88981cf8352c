/** @file
  TEST ONLY, never linked into the shipped module: the pool library as it
  ships, with its old FreePool put back by wrapping it at link time. A
  buffer its SMRAM copy does not cover, or every buffer when there is no
  copy, goes to gBS->FreePool again, from an SMI too.
**/
#include <PiSmm.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

extern EFI_SMRAM_DESCRIPTOR  *mSmramRanges;
extern UINTN                 mSmramRangeCount;

VOID
EFIAPI
__real_FreePool (
  IN VOID  *Buffer
  );

VOID
EFIAPI
__wrap_FreePool (
  IN VOID  *Buffer
  );

VOID
EFIAPI
__wrap_FreePool (
  IN VOID  *Buffer
  )
{
  EFI_PHYSICAL_ADDRESS  Address;
  UINTN                 Index;

  Address = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  for (Index = 0; Index < mSmramRangeCount; Index++) {
    if ((Address >= mSmramRanges[Index].CpuStart) &&
        ((Address - mSmramRanges[Index].CpuStart) < mSmramRanges[Index].PhysicalSize))
    {
      __real_FreePool (Buffer);
      return;
    }
  }

  gBS->FreePool (Buffer);
}

}
