/** @file
  Binds gSmst through EFI_SMM_BASE2_PROTOCOL.
**/
#include <PiSmm.h>
#include <Protocol/SmmBase2.h>
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

// The constructor locates the SMM base protocol through gBS and asks it for the system table's
// address, so gBS must be bound first, and code that allocates through gSmst must run after it.
EFI_SMM_SYSTEM_TABLE2  *gSmst;

extern "C" {

EFI_STATUS
EFIAPI
SmmServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS              Status;
  EFI_SMM_BASE2_PROTOCOL  *SmmBase2;

  SmmBase2 = nullptr;
  Status   = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  ASSERT_EFI_ERROR (Status);
  ASSERT (SmmBase2 != NULL);

  //
  // Past a failed assertion there is no interface to call through.
  //
  if (!EFI_ERROR (Status) && (SmmBase2 != NULL)) {
    Status = SmmBase2->GetSmstLocation (SmmBase2, &gSmst);
    ASSERT_EFI_ERROR (Status);
  }

  ASSERT (gSmst != NULL);
  // Failures are reported by the assertions alone; the returned status is the same on every path.
  return EFI_SUCCESS;
}

}
