/** @file
  Binds gDS from the configuration table entry gEfiDxeServicesTableGuid.
**/
#include <PiSmm.h>
#include <Guid/DxeServices.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiLib.h>

extern "C" {

EFI_DXE_SERVICES  *gDS = nullptr;

/**
  The library's constructor: finds the DXE services table.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used; the table is reached through gST.

  @retval EFI_SUCCESS    gDS is bound.
  @retval EFI_NOT_FOUND  The configuration table holds no DXE services table;
                         asserted.
**/
EFI_STATUS
EFIAPI
DxeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  Status = EfiGetSystemConfigurationTable (&gEfiDxeServicesTableGuid, (VOID **)&gDS);
  ASSERT_EFI_ERROR (Status);
  ASSERT (gDS != NULL);
  return Status;
}

}
