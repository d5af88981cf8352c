/** @file
  ZuldMovraSmm: the controller service protocol and the mailbox-control
  software SMI handler.
**/
#ifndef ZULD_MOVRA_SMM_H_
#define ZULD_MOVRA_SMM_H_

#include <PiSmm.h>
#include <Protocol/MovraSmmService.h>
#include <Protocol/MovraSmmOperation.h>
#include <Protocol/MovraSmaConfigure.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmVariable.h>

extern "C" {

//
// "MVR8" in memory order in the low 32 bits, the upper 32 bits zero.
//
#define MOVRA_SMM_SERVICE_SIGNATURE  SIGNATURE_32 ('M', 'V', 'R', '8')

typedef struct {
  UINT64                        Signature;
  EFI_HANDLE                    Handle;
  MOVRA_SMM_SERVICE_PROTOCOL    Protocol;
} MOVRA_SMM_SERVICE_PRIVATE;

static_assert (__builtin_offsetof (MOVRA_SMM_SERVICE_PRIVATE, Handle) == 8, "Handle follows Signature");
static_assert (__builtin_offsetof (MOVRA_SMM_SERVICE_PRIVATE, Protocol) == 16, "the interface lies 16 bytes into the record");

extern MOVRA_SMM_SERVICE_PRIVATE  mMovraSmmServicePrivate;
extern EFI_SMM_VARIABLE_PROTOCOL  *mSmmVariable;

/**
  Forwards a controller request to the operation protocol of another SMM
  driver, located afresh on every call.

  @param[in]  This    The protocol instance; only tested for NULL.
  @param[out] Result  0 on success, -1 on failure of the operation.

  @retval EFI_SUCCESS            The operation returned success or a warning; *Result is 0.
  @retval EFI_INVALID_PARAMETER  This or Result is NULL; *Result is not written.
  @retval EFI_DEVICE_ERROR       The operation returned an error; *Result is -1.
  @retval other                  The operation protocol could not be located; *Result is not written.
**/
EFI_STATUS
EFIAPI
MovraSmmServiceRequestOperation (
  IN  MOVRA_SMM_SERVICE_PROTOCOL  *This,
  OUT INT32                       *Result
  );

/**
  Software SMI 0xE0: validates the request block named by the raising CPU's
  EBX, works on an SMRAM copy of it, stores BarHmbxCtl in "MovraBarHMBXCTL"
  when Operation is 0, and writes the copy back with its Status.

  @param[in]     DispatchHandle  Ignored.
  @param[in]     Context         Ignored.
  @param[in,out] CommBuffer      The EFI_SMM_SW_CONTEXT naming the raising CPU.
  @param[in,out] CommBufferSize  Ignored.

  @retval EFI_SUCCESS            The block was handled; its Status tells the caller the outcome.
  @retval EFI_INVALID_PARAMETER  EBX was 0, the block was refused, the variable service is missing
                                 or the store failed.
  @retval EFI_OUT_OF_RESOURCES   The SMM pool gave no buffer for the copy.
  @retval other                  A protocol could not be located, the saved state could not be read,
                                 or the SMM pool allocation failed.
**/
EFI_STATUS
EFIAPI
MovraSmaConfigureSoftSmiHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  );

/**
  Publishes the controller service protocol and registers the mailbox-control
  handler for software SMI 0xE0.

  @param[in] ImageHandle  Ignored.
  @param[in] SystemTable  Ignored.

  @retval EFI_SUCCESS       The protocol is installed and the handler registered; or the handler
                            could not be registered and the protocol could not be withdrawn, so
                            the driver stays loaded to keep the protocol's code (a DEBUG_ERROR
                            line says so).
  @retval EFI_NOT_READY     There is no SMM services table to publish through.
  @retval EFI_DEVICE_ERROR  The protocol could not be installed.
  @retval other             The software SMI dispatch protocol could not be located, or its
                            Register failed; the protocol has been withdrawn again.
**/
EFI_STATUS
EFIAPI
ZuldMovraSmmEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

}

#endif
