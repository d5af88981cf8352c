/** @file
  Makes the module depend on the pointer-checker protocol: its constructor
  only checks that the protocol is already in the SMM protocol database.
**/
#include <PiSmm.h>
#include <Protocol/ZuldSmmExternalPointerChecker.h>
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>

extern "C" {

/**
  Locates the pointer-checker protocol.

  @param[in] ImageHandle  Ignored.
  @param[in] SystemTable  Ignored.

  @retval EFI_SUCCESS    The protocol is present.
  @retval EFI_NOT_READY  gSmst is not bound; asserted.
  @retval other          The status of the locate, after an assertion.
**/
EFI_STATUS
EFIAPI
ZuldSmmExternalPointerCheckerLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  VOID        *Interface;

  ASSERT (gSmst != NULL);
  if (gSmst == NULL) {
    return EFI_NOT_READY;
  }

  Status = gSmst->SmmLocateProtocol (&gZuldSmmExternalPointerCheckerProtocolGuid, NULL, &Interface);
  ASSERT_EFI_ERROR (Status);
  return Status;
}

}
