/** @file
  The operation protocol that another SMM driver publishes and the controller
  service forwards to. Only the second member is used here.
**/
#ifndef MOVRA_SMM_OPERATION_H_
#define MOVRA_SMM_OPERATION_H_

#include <Uefi.h>

#define MOVRA_SMM_OPERATION_PROTOCOL_GUID \
  { 0xa65cdb4b, 0xbfd2, 0x423d, { 0xae, 0xd1, 0x78, 0x36, 0xa4, 0x56, 0xa4, 0xd1 } }

typedef
EFI_STATUS
(EFIAPI *MOVRA_SMM_PERFORM_OPERATION)(
  VOID
  );

typedef struct {
  VOID                           *Reserved;
  MOVRA_SMM_PERFORM_OPERATION    PerformOperation;
} MOVRA_SMM_OPERATION_PROTOCOL;

static_assert (__builtin_offsetof (MOVRA_SMM_OPERATION_PROTOCOL, PerformOperation) == 8, "PerformOperation is the second pointer-sized member");

extern EFI_GUID  gMovraSmmOperationProtocolGuid;

#endif
