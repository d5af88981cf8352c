/** @file
  Binds gSmst through EFI_SMM_BASE2_PROTOCOL, located with boot services.
**/
#include <PiSmm.h>
#include <Protocol/SmmBase2.h>
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

EFI_SMM_SYSTEM_TABLE2  *gSmst = nullptr;

/**
  The library's constructor: asks EFI_SMM_BASE2_PROTOCOL where the SMM
  services table is. A failure is asserted and leaves gSmst NULL.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used; boot services are reached through gBS.

  @retval EFI_SUCCESS    gSmst is bound.
  @retval EFI_NOT_READY  There are no boot services to ask.
  @retval EFI_NOT_FOUND  The protocol has no GetSmstLocation, or it gave NULL.
  @return The status of LocateProtocol or GetSmstLocation when they failed.
**/
EFI_STATUS
EFIAPI
SmmServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS              Status;
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2;

  gSmst    = nullptr;
  SmmBase2 = nullptr;
  ASSERT (gBS != NULL);
  if (gBS == NULL) {
    return EFI_NOT_READY;
  }

  Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ASSERT (SmmBase2 != NULL);
  if ((SmmBase2 == NULL) || (SmmBase2->GetSmstLocation == NULL)) {
    return EFI_NOT_FOUND;
  }

  Status = SmmBase2->GetSmstLocation (SmmBase2, &gSmst);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    //
    // Whatever a failed call left there is no table to call through.
    //
    gSmst = nullptr;
    return Status;
  }

  ASSERT (gSmst != NULL);
  return (gSmst != NULL) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}
