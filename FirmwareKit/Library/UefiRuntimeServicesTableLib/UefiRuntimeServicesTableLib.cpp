/** @file
  Binds gRT from the system table.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

extern "C" {

EFI_RUNTIME_SERVICES  *gRT = nullptr;

/**
  The library's constructor: keeps the runtime services table, asserted
  non-NULL.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  The UEFI system table.

  @retval EFI_SUCCESS  Always.
**/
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
