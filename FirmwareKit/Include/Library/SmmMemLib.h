/** @file
  Validation of buffers named from outside SMM.
**/
#ifndef SMM_MEM_LIB_H_
#define SMM_MEM_LIB_H_

#include <Uefi.h>

extern "C" {

/**
  Tells whether [Buffer, Buffer + Length) may be used by SMM code: below the
  processor's address limit, outside SMRAM and, once SMM ready-to-lock has
  been signalled, outside untested memory and read-only runtime regions.
  Each refusal prints one DEBUG_ERROR reason. No side effect.

  @retval TRUE   The buffer may be used.
  @retval FALSE  The buffer must not be touched.
**/
BOOLEAN
EFIAPI
SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  );

}

#endif
