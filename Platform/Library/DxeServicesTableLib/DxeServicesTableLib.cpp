/** @file
  Binds gDS from the configuration table.
**/
#include <PiSmm.h>
#include <Guid/DxeServices.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiLib.h>

// The constructor looks the DXE services table up by GUID through gST, which must therefore be
// bound first; a failed lookup leaves gDS NULL and returns EFI_NOT_FOUND.
EFI_DXE_SERVICES  *gDS;

extern "C" {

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
