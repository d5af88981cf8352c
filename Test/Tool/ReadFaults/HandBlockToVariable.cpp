/** @file
  TEST ONLY, never linked into the shipped module: the buffer check as it
  ships, wrapped at link time so that, once a block is accepted, the handler's
  SmmSetVariable is handed the value inside the caller's block instead of its
  SMRAM copy. The wrapper puts a copy of the SMM services table in front of
  the handler whose SmmLocateProtocol answers the variable protocol with a
  copy whose SmmSetVariable swaps the data pointer. The service then reads
  memory the caller can change, after the handler's own copy of it.
**/
#include "WrappedBufferCheck.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/MovraSmaConfigure.h>
#include <Protocol/SmmVariable.h>

STATIC EFI_SMM_SYSTEM_TABLE2      mHandingSmst;
STATIC EFI_SMM_LOCATE_PROTOCOL    mLocateProtocol;
STATIC EFI_SMM_VARIABLE_PROTOCOL  mHandingVariable;
STATIC EFI_SET_VARIABLE           mSetVariable;
STATIC EFI_PHYSICAL_ADDRESS       mBlock;

STATIC
EFI_STATUS
EFIAPI
SetVariableFromTheBlock (
  IN CHAR16    *VariableName,
  IN EFI_GUID  *VendorGuid,
  IN UINT32    Attributes,
  IN UINTN     DataSize,
  IN VOID      *Data
  )
{
  return mSetVariable (
           VariableName,
           VendorGuid,
           Attributes,
           DataSize,
           (VOID *)(UINTN)(mBlock + OFFSET_OF (MOVRA_SMA_CONFIGURE_REQUEST, BarHmbxCtl))
           );
}

STATIC
EFI_STATUS
EFIAPI
LocateHandingTheBlock (
  IN  EFI_GUID  *Protocol,
  IN  VOID      *Registration  OPTIONAL,
  OUT VOID      **Interface
  )
{
  EFI_STATUS                 Status;
  EFI_SMM_VARIABLE_PROTOCOL  *Variable;

  Status = mLocateProtocol (Protocol, Registration, Interface);
  if (!EFI_ERROR (Status) && CompareGuid (Protocol, &gEfiSmmVariableProtocolGuid)) {
    Variable = (EFI_SMM_VARIABLE_PROTOCOL *)*Interface;
    CopyMem (&mHandingVariable, Variable, sizeof (mHandingVariable));
    mSetVariable                     = Variable->SmmSetVariable;
    mHandingVariable.SmmSetVariable = SetVariableFromTheBlock;
    *Interface                       = &mHandingVariable;
  }

  return Status;
}

BOOLEAN
EFIAPI
__wrap_SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  if (!__real_SmmIsBufferOutsideSmmValid (Buffer, Length)) {
    return FALSE;
  }

  mBlock = Buffer;
  if (gSmst != &mHandingSmst) {
    CopyMem (&mHandingSmst, gSmst, sizeof (mHandingSmst));
    mLocateProtocol                = gSmst->SmmLocateProtocol;
    mHandingSmst.SmmLocateProtocol = LocateHandingTheBlock;
    gSmst                          = &mHandingSmst;
  }

  return TRUE;
}
