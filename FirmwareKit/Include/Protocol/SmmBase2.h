/** @file
  EFI_SMM_BASE2_PROTOCOL: tells whether code runs in SMM and where the SMST is.
**/
#ifndef SMM_BASE2_H_
#define SMM_BASE2_H_

#include <Pi/PiSmmCis.h>

#define EFI_SMM_BASE2_PROTOCOL_GUID \
  { 0xf4ccbfb7, 0xf6e0, 0x47fd, { 0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91 } }

typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

/* The answer comes back in InSmram; the returned status tells just whether the query itself
   worked, so check both. */
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_INSIDE_OUT2)(
  IN  CONST EFI_SMM_BASE2_PROTOCOL  *This,
  OUT BOOLEAN                       *InSmram
  );

/* Yields the address of the SMM system table, the same type that gSmst points to. The call belongs
   inside SMM. */
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(
  IN  CONST EFI_SMM_BASE2_PROTOCOL  *This,
  IN OUT EFI_SMM_SYSTEM_TABLE2      **Smst
  );

struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2           InSmm;
  EFI_SMM_GET_SMST_LOCATION2    GetSmstLocation;
};

extern EFI_GUID  gEfiSmmBase2ProtocolGuid;

#endif
