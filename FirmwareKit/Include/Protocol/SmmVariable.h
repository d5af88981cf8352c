/** @file
  EFI_SMM_VARIABLE_PROTOCOL: the variable services for SMM drivers.
**/
#ifndef SMM_VARIABLE_H_
#define SMM_VARIABLE_H_

#include <Uefi.h>

#define EFI_SMM_VARIABLE_PROTOCOL_GUID \
  { 0xed32d533, 0x99e6, 0x4209, { 0x9c, 0xc0, 0x2d, 0x72, 0xcd, 0xd9, 0x98, 0xa7 } }

/* DataSize is the capacity of Data on entry and the variable's size on return. If the data does
   not fit, the call returns EFI_BUFFER_TOO_SMALL with the size needed. */
typedef
EFI_STATUS
(EFIAPI *EFI_GET_VARIABLE)(
  IN     CHAR16    *VariableName,
  IN     EFI_GUID  *VendorGuid,
  OUT    UINT32    *Attributes  OPTIONAL,
  IN OUT UINTN     *DataSize,
  OUT    VOID      *Data        OPTIONAL
  );

/* An enumeration step: start with an empty name, then pass back the name and GUID from the
   previous call until EFI_NOT_FOUND. VariableNameSize is in bytes, not characters. */
typedef
EFI_STATUS
(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(
  IN OUT UINTN     *VariableNameSize,
  IN OUT CHAR16    *VariableName,
  IN OUT EFI_GUID  *VendorGuid
  );

/* A plain write, without the append attribute, with a DataSize of 0 deletes the variable. */
typedef
EFI_STATUS
(EFIAPI *EFI_SET_VARIABLE)(
  IN CHAR16    *VariableName,
  IN EFI_GUID  *VendorGuid,
  IN UINT32    Attributes,
  IN UINTN     DataSize,
  IN VOID      *Data
  );

typedef
EFI_STATUS
(EFIAPI *EFI_QUERY_VARIABLE_INFO)(
  IN  UINT32  Attributes,
  OUT UINT64  *MaximumVariableStorageSize,
  OUT UINT64  *RemainingVariableStorageSize,
  OUT UINT64  *MaximumVariableSize
  );

/* These four pointers have no header before them, so SmmGetVariable is at offset 0. */
typedef struct {
  EFI_GET_VARIABLE              SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME    SmmGetNextVariableName;
  EFI_SET_VARIABLE              SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO       SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;

extern EFI_GUID  gEfiSmmVariableProtocolGuid;

#endif
