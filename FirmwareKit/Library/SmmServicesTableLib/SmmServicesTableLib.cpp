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

  @retval EFI_SUCCESS  Always; failures are reported by assertion only.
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
    return EFI_SUCCESS;
  }

  Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  ASSERT_EFI_ERROR (Status);
  ASSERT (SmmBase2 != NULL);
  if (EFI_ERROR (Status) || (SmmBase2 == NULL) || (SmmBase2->GetSmstLocation == NULL)) {
    return EFI_SUCCESS;
  }

  SmmBase2->GetSmstLocation (SmmBase2, &gSmst);
  ASSERT (gSmst != NULL);
  return EFI_SUCCESS;
}

}
