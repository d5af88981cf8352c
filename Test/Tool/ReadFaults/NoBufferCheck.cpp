/** @file
  TEST ONLY, never linked into the shipped module: the buffer check replaced
  at link time by one that accepts every buffer. The handler then reads and
  rewrites any block it is handed, SMRAM included, and answers Success.
**/
#include "WrappedBufferCheck.h"

BOOLEAN
EFIAPI
__wrap_SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  return TRUE;
}
