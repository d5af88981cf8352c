/** @file
  EFI_SMM_ACCESS2_PROTOCOL: controls SMRAM visibility and reports the SMRAM map.
**/
#ifndef SMM_ACCESS2_H_
#define SMM_ACCESS2_H_

#include <Pi/PiMultiPhase.h>

#define EFI_SMM_ACCESS2_PROTOCOL_GUID \
  { 0xc2702b74, 0x800c, 0x4131, { 0x87, 0x46, 0x8f, 0xb5, 0xb8, 0x9c, 0xe4, 0xac } }

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef
EFI_STATUS
(EFIAPI *EFI_SMM_OPEN2)(
  IN EFI_SMM_ACCESS2_PROTOCOL  *This
  );

typedef
EFI_STATUS
(EFIAPI *EFI_SMM_CLOSE2)(
  IN EFI_SMM_ACCESS2_PROTOCOL  *This
  );

typedef
EFI_STATUS
(EFIAPI *EFI_SMM_LOCK2)(
  IN EFI_SMM_ACCESS2_PROTOCOL  *This
  );

/* SmramMapSize is in bytes: the room in SmramMap on entry, the size of the map on return. When the
   room is too small the call fails with EFI_BUFFER_TOO_SMALL and reports the size needed, for
   example 96 bytes for three 32-byte descriptors. */
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_CAPABILITIES2)(
  IN CONST EFI_SMM_ACCESS2_PROTOCOL  *This,
  IN OUT UINTN                       *SmramMapSize,
  IN OUT EFI_SMRAM_DESCRIPTOR        *SmramMap
  );

struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2            Open;
  EFI_SMM_CLOSE2           Close;
  EFI_SMM_LOCK2            Lock;
  EFI_SMM_CAPABILITIES2    GetCapabilities;
  /* The two flags follow four 8-byte function pointers, at offsets 32 and 33. */
  BOOLEAN                  LockState;
  BOOLEAN                  OpenState;
};

static_assert (__builtin_offsetof (EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24, "GetCapabilities slot");

extern EFI_GUID  gEfiSmmAccess2ProtocolGuid;

#endif
