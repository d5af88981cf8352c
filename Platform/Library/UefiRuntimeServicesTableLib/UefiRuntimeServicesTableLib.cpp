/** @file
  Binds gRT.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_RUNTIME_SERVICES  *gRT;

extern "C" {

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  gRT = (SystemTable != NULL) ? SystemTable->RuntimeServices : nullptr;
  ASSERT (gRT != NULL);
  return EFI_SUCCESS;
}

}
