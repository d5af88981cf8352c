/** @file
  ZuldMovraSmm: the controller service protocol and the mailbox-control
  software SMI handler.

  The handler is the boundary between code outside SMM and SMRAM: it reads the
  caller's block once, into SMRAM, decides and stores only from that copy, and
  writes the block back once.
**/
#include "ZuldMovraSmm.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>

MOVRA_SMM_SERVICE_PRIVATE  mMovraSmmServicePrivate;
EFI_SMM_VARIABLE_PROTOCOL  *mSmmVariable;

//
// The variable service takes a non-const name.
//
STATIC CHAR16  mMovraBarHmbxCtlVariableName[] = MOVRA_BAR_HMBXCTL_VARIABLE_NAME;

EFI_STATUS
EFIAPI
MovraSmmServiceRequestOperation (
  IN  MOVRA_SMM_SERVICE_PROTOCOL  *This,
  OUT INT32                       *Result
  )
{
  EFI_STATUS                    Status;
  MOVRA_SMM_OPERATION_PROTOCOL  *Operation;

  if ((This == NULL) || (Result == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = gSmst->SmmLocateProtocol (&gMovraSmmOperationProtocolGuid, NULL, (VOID **)&Operation);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    return Status;
  }

  *Result = -1;
  Status  = Operation->PerformOperation ();
  if (EFI_ERROR (Status)) {
    return EFI_DEVICE_ERROR;
  }

  *Result = 0;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
MovraSmaConfigureSoftSmiHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  EFI_STATUS                   Status;
  EFI_SMM_CPU_PROTOCOL         *SmmCpu;
  UINT32                       RegisterEbx;
  EFI_PHYSICAL_ADDRESS         Address;
  MOVRA_SMA_CONFIGURE_REQUEST  *Request;

  DEBUG ((DEBUG_INFO, "%a() : Start\n", __func__));

  Status = gSmst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, NULL, (VOID **)&SmmCpu);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    return Status;
  }

  Status = SmmCpu->ReadSaveState (
                     SmmCpu,
                     sizeof (RegisterEbx),
                     EFI_SMM_SAVE_STATE_REGISTER_RBX,
                     ((EFI_SMM_SW_CONTEXT *)CommBuffer)->SwSmiCpuIndex,
                     &RegisterEbx
                     );
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    return Status;
  }

  //
  // Only EBX counts, so the block always lies below 4 GiB.
  //
  Address = (EFI_PHYSICAL_ADDRESS)RegisterEbx;
  if (Address == 0) {
    return EFI_INVALID_PARAMETER;
  }

  if (!SmmIsBufferOutsideSmmValid (Address, sizeof (MOVRA_SMA_CONFIGURE_REQUEST))) {
    Status = EFI_INVALID_PARAMETER;
    goto Done;
  }

  Request = nullptr;
  Status  = gSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (MOVRA_SMA_CONFIGURE_REQUEST), (VOID **)&Request);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Request == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  //
  // The one read of the caller's block: every decision below comes from the
  // copy, so another processor or a DMA engine cannot change it under us.
  //
  CopyMem (Request, (VOID *)(UINTN)Address, sizeof (MOVRA_SMA_CONFIGURE_REQUEST));

  Status = gSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&mSmmVariable);
  if (EFI_ERROR (Status)) {
    Request->Status = MOVRA_SMA_CONFIGURE_STATUS_FAILURE;
    Status          = EFI_INVALID_PARAMETER;
    goto WriteBack;
  }

  if (Request->Operation != MOVRA_SMA_CONFIGURE_OPERATION_STORE) {
    Status = EFI_SUCCESS;
    goto WriteBack;
  }

  Status = mSmmVariable->SmmSetVariable (
                           mMovraBarHmbxCtlVariableName,
                           &gEfiSmmVariableProtocolGuid,
                           EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           sizeof (Request->BarHmbxCtl),
                           &Request->BarHmbxCtl
                           );
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "%a() : mSmmVariable->SmmSetVariable  Status  = %r\n", __func__, Status));
    Request->Status = MOVRA_SMA_CONFIGURE_STATUS_FAILURE;
    Status          = EFI_INVALID_PARAMETER;
  } else {
    Request->Status = MOVRA_SMA_CONFIGURE_STATUS_SUCCESS;
    Status          = EFI_SUCCESS;
  }

WriteBack:
  CopyMem ((VOID *)(UINTN)Address, Request, sizeof (MOVRA_SMA_CONFIGURE_REQUEST));
  FreePool (Request);

Done:
  DEBUG ((DEBUG_INFO, "%a() : End\n", __func__));
  return Status;
}

EFI_STATUS
EFIAPI
ZuldMovraSmmEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                     Status;
  EFI_HANDLE                     Handle;
  EFI_SMM_SW_DISPATCH2_PROTOCOL  *SwDispatch;
  EFI_SMM_SW_REGISTER_CONTEXT    SwContext;
  EFI_HANDLE                     SwHandle;

  //
  // Its binding failed and was asserted at start-up; the load fails instead.
  //
  if (gSmst == NULL) {
    return EFI_NOT_READY;
  }

  mMovraSmmServicePrivate.Signature                 = MOVRA_SMM_SERVICE_SIGNATURE;
  mMovraSmmServicePrivate.Handle                    = NULL;
  mMovraSmmServicePrivate.Protocol.Revision         = MOVRA_SMM_SERVICE_PROTOCOL_REVISION;
  mMovraSmmServicePrivate.Protocol.RequestOperation = MovraSmmServiceRequestOperation;

  Handle = NULL;
  Status = gSmst->SmmInstallProtocolInterface (
                    &Handle,
                    &gMovraSmmServiceProtocolGuid,
                    EFI_NATIVE_INTERFACE,
                    &mMovraSmmServicePrivate.Protocol
                    );
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    return EFI_DEVICE_ERROR;
  }

  Status = gSmst->SmmLocateProtocol (&gEfiSmmSwDispatch2ProtocolGuid, NULL, (VOID **)&SwDispatch);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    goto Withdraw;
  }

  SwContext.SwSmiInputValue = MOVRA_SMA_CONFIGURE_SW_SMI_VALUE;
  Status                    = SwDispatch->Register (SwDispatch, MovraSmaConfigureSoftSmiHandler, &SwContext, &SwHandle);
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    goto Withdraw;
  }

  return EFI_SUCCESS;

Withdraw:
  //
  // A failed entry lets the SMM core drop the image, so the interface is
  // withdrawn first. Where it cannot be, the image must stay: the load
  // succeeds without the SMI handler, and the protocol keeps working code.
  //
  {
    EFI_STATUS  UninstallStatus;

    UninstallStatus = gSmst->SmmUninstallProtocolInterface (
                               Handle,
                               &gMovraSmmServiceProtocolGuid,
                               &mMovraSmmServicePrivate.Protocol
                               );
    if (EFI_ERROR (UninstallStatus)) {
      ASSERT_EFI_ERROR (UninstallStatus);
      DEBUG ((
        DEBUG_ERROR,
        "%a: software SMI 0x%x has no handler (%r) and the service protocol could not be withdrawn (%r): the driver stays loaded, serving the protocol only\n",
        __func__,
        MOVRA_SMA_CONFIGURE_SW_SMI_VALUE,
        Status,
        UninstallStatus
        ));
      return EFI_SUCCESS;
    }
  }
  return Status;
}
