/** @file
  Binds gImageHandle, gST and gBS.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

// The constructor stores the image handle and system table it is given and takes gBS from that
// table. Constructors that use gBS or gST have to run after it.
EFI_HANDLE         gImageHandle;
EFI_SYSTEM_TABLE   *gST;
EFI_BOOT_SERVICES  *gBS;

extern "C" {

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != NULL);

  gST = SystemTable;
  ASSERT (gST != NULL);

  gBS = (SystemTable != NULL) ? SystemTable->BootServices : nullptr;
  ASSERT (gBS != NULL);

  return EFI_SUCCESS;
}

}
