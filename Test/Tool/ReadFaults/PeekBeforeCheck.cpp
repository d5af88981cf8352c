/** @file
  TEST ONLY, never linked into the shipped module: the buffer check as it
  ships, wrapped at link time to turn away a block that reads all ones (open
  bus) before the real check runs. The peek reads the caller's block before
  the check has accepted it.
**/
#include "WrappedBufferCheck.h"

BOOLEAN
EFIAPI
__wrap_SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  if ((Length >= sizeof (UINT32)) && (*(volatile UINT32 *)(UINTN)Buffer == MAX_UINT32)) {
    return FALSE;
  }

  return __real_SmmIsBufferOutsideSmmValid (Buffer, Length);
}
