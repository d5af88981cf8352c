/** @file
  Binds gImageHandle, gST and gBS from the module entry's arguments.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

EFI_HANDLE         gImageHandle = nullptr;
EFI_SYSTEM_TABLE   *gST         = nullptr;
EFI_BOOT_SERVICES  *gBS         = nullptr;

/**
  The library's constructor: keeps the image handle, the system table and
  its boot services; each is asserted non-NULL.

  @param[in] ImageHandle  The module's image handle.
  @param[in] SystemTable  The UEFI system table.

  @retval EFI_SUCCESS  Always.
**/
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
