/** @file
  The SMM End-of-DXE protocol: installed when the platform signals End-of-DXE.
**/
#ifndef SMM_END_OF_DXE_H_
#define SMM_END_OF_DXE_H_

#include <Uefi.h>

#define EFI_SMM_END_OF_DXE_PROTOCOL_GUID \
  { 0x24e70042, 0xd5c5, 0x4260, { 0x8c, 0x39, 0x0a, 0xd3, 0xaa, 0x32, 0xe9, 0x3d } }

extern EFI_GUID  gEfiSmmEndOfDxeProtocolGuid;

#endif
