/** @file
  The SMM ready-to-lock protocol: installed when SMRAM is about to be locked.
**/
#ifndef SMM_READY_TO_LOCK_H_
#define SMM_READY_TO_LOCK_H_

#include <Uefi.h>

#define EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID \
  { 0x47b7fa8c, 0xf4bd, 0x4af6, { 0x82, 0x00, 0x33, 0x30, 0x86, 0xf0, 0xd2, 0xc8 } }

extern EFI_GUID  gEfiSmmReadyToLockProtocolGuid;

#endif
