/** @file
  The pointer-checker protocol. Only its presence in the SMM protocol database
  matters to this module; its interface belongs to its provider.
**/
#ifndef ZULD_SMM_EXTERNAL_POINTER_CHECKER_H_
#define ZULD_SMM_EXTERNAL_POINTER_CHECKER_H_

#include <Uefi.h>

#define ZULD_SMM_EXTERNAL_POINTER_CHECKER_PROTOCOL_GUID \
  { 0x8caa07f2, 0xd288, 0x4ce7, { 0x8c, 0x5e, 0x76, 0x44, 0x91, 0x73, 0x9e, 0xef } }

extern EFI_GUID  gZuldSmmExternalPointerCheckerProtocolGuid;

#endif
