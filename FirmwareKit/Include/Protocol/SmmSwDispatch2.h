/** @file
  EFI_SMM_SW_DISPATCH2_PROTOCOL: registers handlers for software SMI values.
**/
#ifndef SMM_SW_DISPATCH2_H_
#define SMM_SW_DISPATCH2_H_

#include <Pi/PiSmmCis.h>

#define EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID \
  { 0x18a3c6dc, 0x5eea, 0x48c8, { 0xa1, 0xc1, 0xb5, 0x33, 0x89, 0xf9, 0x89, 0x99 } }

/* SwSmiInputValue is both input and output of Register: passing (UINTN)-1 asks the protocol to
   pick an unused value and write it back here. */
typedef struct {
  UINTN    SwSmiInputValue;
} EFI_SMM_SW_REGISTER_CONTEXT;

/* Passed to the handler as its CommBuffer. CommandPort and DataPort hold the bytes read from those
   ports, not port numbers; they sit at 8 and 9, and 6 bytes of padding complete the 16. */
typedef struct {
  UINTN    SwSmiCpuIndex;
  UINT8    CommandPort;
  UINT8    DataPort;
} EFI_SMM_SW_CONTEXT;

static_assert (sizeof (EFI_SMM_SW_REGISTER_CONTEXT) == 8, "EFI_SMM_SW_REGISTER_CONTEXT is 8 bytes");
static_assert (sizeof (EFI_SMM_SW_CONTEXT) == 16, "EFI_SMM_SW_CONTEXT is 16 bytes");
static_assert (__builtin_offsetof (EFI_SMM_SW_CONTEXT, CommandPort) == 8, "CommandPort at 8");

typedef struct _EFI_SMM_SW_DISPATCH2_PROTOCOL EFI_SMM_SW_DISPATCH2_PROTOCOL;

typedef
EFI_STATUS
(EFIAPI *EFI_SMM_SW_REGISTER2)(
  IN  CONST EFI_SMM_SW_DISPATCH2_PROTOCOL  *This,
  IN        EFI_SMM_HANDLER_ENTRY_POINT2   DispatchFunction,
  IN  OUT   EFI_SMM_SW_REGISTER_CONTEXT    *RegisterContext,
  OUT       EFI_HANDLE                     *DispatchHandle
  );

/* Takes the DispatchHandle that Register returned, so a driver that may unregister has to keep it. */
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_SW_UNREGISTER2)(
  IN CONST EFI_SMM_SW_DISPATCH2_PROTOCOL  *This,
  IN       EFI_HANDLE                     DispatchHandle
  );

struct _EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2      Register;
  EFI_SMM_SW_UNREGISTER2    UnRegister;
  /* Upper limit for SwSmiInputValue; Register refuses a larger value. */
  UINTN                     MaximumSwiValue;
};

extern EFI_GUID  gEfiSmmSwDispatch2ProtocolGuid;

#endif
