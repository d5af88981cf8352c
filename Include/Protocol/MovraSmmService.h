/** @file
  The controller service protocol that this module publishes in SMM.
**/
#ifndef MOVRA_SMM_SERVICE_H_
#define MOVRA_SMM_SERVICE_H_

#include <Uefi.h>

#define MOVRA_SMM_SERVICE_PROTOCOL_GUID \
  { 0x0d092a65, 0xa000, 0x413b, { 0xa5, 0x91, 0x59, 0x81, 0x20, 0xf1, 0x52, 0xfb } }

#define MOVRA_SMM_SERVICE_PROTOCOL_REVISION  1

typedef struct _MOVRA_SMM_SERVICE_PROTOCOL MOVRA_SMM_SERVICE_PROTOCOL;

/**
  Asks the platform's controller operation.

  @param[in]  This    The protocol instance; only tested for NULL.
  @param[out] Result  0 when the operation succeeded, -1 when it failed.

  @retval EFI_SUCCESS            The operation ran and did not fail; *Result is 0.
  @retval EFI_INVALID_PARAMETER  This or Result is NULL; *Result is not written.
  @retval EFI_DEVICE_ERROR       The operation failed; *Result is -1.
  @retval other                  The operation protocol could not be located; *Result is not written.
**/
typedef
EFI_STATUS
(EFIAPI *MOVRA_SMM_SERVICE_REQUEST_OPERATION)(
  IN  MOVRA_SMM_SERVICE_PROTOCOL  *This,
  OUT INT32                       *Result
  );

struct _MOVRA_SMM_SERVICE_PROTOCOL {
  UINT64                                 Revision;
  MOVRA_SMM_SERVICE_REQUEST_OPERATION    RequestOperation;
};

static_assert (sizeof (MOVRA_SMM_SERVICE_PROTOCOL) == 16, "MOVRA_SMM_SERVICE_PROTOCOL is two 64-bit members");
static_assert (__builtin_offsetof (MOVRA_SMM_SERVICE_PROTOCOL, RequestOperation) == 8, "RequestOperation at 8");

extern EFI_GUID  gMovraSmmServiceProtocolGuid;

#endif
