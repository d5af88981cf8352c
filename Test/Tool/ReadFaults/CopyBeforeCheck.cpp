/** @file
  TEST ONLY, never linked into the shipped module: the buffer check as it
  ships, wrapped at link time to copy the caller's block into SMRAM first.
  The copy reads the block before the check has accepted it, whatever the
  check then answers.
**/
#include "WrappedBufferCheck.h"

#include <Library/BaseMemoryLib.h>

BOOLEAN
EFIAPI
__wrap_SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  UINT8  Copy[64];

  CopyMem (Copy, (VOID *)(UINTN)Buffer, (UINTN)((Length < sizeof (Copy)) ? Length : sizeof (Copy)));
  return __real_SmmIsBufferOutsideSmmValid (Buffer, Length);
}
