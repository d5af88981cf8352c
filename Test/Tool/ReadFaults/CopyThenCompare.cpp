/** @file
  TEST ONLY, never linked into the shipped module: CopyMem as it ships,
  wrapped at link time to check each copy against its source and copy again
  where they differ. The check reads the caller's block a second time: a
  double fetch.
**/
#include <Library/BaseMemoryLib.h>

extern "C" {

VOID *
EFIAPI
__real_CopyMem (
  OUT VOID        *DestinationBuffer,
  IN  CONST VOID  *SourceBuffer,
  IN  UINTN       Length
  );

VOID *
EFIAPI
__wrap_CopyMem (
  OUT VOID        *DestinationBuffer,
  IN  CONST VOID  *SourceBuffer,
  IN  UINTN       Length
  )
{
  __real_CopyMem (DestinationBuffer, SourceBuffer, Length);
  if (CompareMem (DestinationBuffer, SourceBuffer, Length) != 0) {
    __real_CopyMem (DestinationBuffer, SourceBuffer, Length);
  }

  return DestinationBuffer;
}

}
