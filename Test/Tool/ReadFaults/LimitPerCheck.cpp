/** @file
  TEST ONLY, never linked into the shipped module: the buffer check as it
  ships, wrapped at link time to work the address limit out again before
  every check. That walks the HOB list in every SMI, long after the platform
  handed it over at load.
**/
#include "WrappedBufferCheck.h"
#include "SmmMemLibInternal.h"

BOOLEAN
EFIAPI
__wrap_SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  SmmMemLibInternalComputeAddressLimit ();
  return __real_SmmIsBufferOutsideSmmValid (Buffer, Length);
}
