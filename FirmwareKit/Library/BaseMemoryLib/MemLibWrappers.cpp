/** @file
  CopyMem, SetMem, ZeroMem and CompareMem: the argument checks of the kit's
  interface over the shared loops.
**/
#include "MemLibInternals.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

extern "C" {

/**
  Copies Length bytes from SourceBuffer to DestinationBuffer; the buffers may
  overlap in either direction.

  @param[out] DestinationBuffer  Where the bytes go.
  @param[in]  SourceBuffer       Where they come from.
  @param[in]  Length             How many; 0 copies nothing.

  @return DestinationBuffer.
**/
VOID *
EFIAPI
CopyMem (
  OUT VOID        *DestinationBuffer,
  IN  CONST VOID  *SourceBuffer,
  IN  UINTN       Length
  )
{
  if (Length == 0) {
    return DestinationBuffer;
  }

  ASSERT ((Length - 1) <= (MAX_ADDRESS - (UINTN)DestinationBuffer));
  ASSERT ((Length - 1) <= (MAX_ADDRESS - (UINTN)SourceBuffer));
  if (DestinationBuffer == SourceBuffer) {
    return DestinationBuffer;
  }

  return InternalMemCopyMem (DestinationBuffer, SourceBuffer, Length);
}

/**
  Fills Length bytes of Buffer with Value.

  @param[out] Buffer  The bytes to fill.
  @param[in]  Length  How many; 0 fills nothing.
  @param[in]  Value   The byte to store.

  @return Buffer.
**/
VOID *
EFIAPI
SetMem (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT8  Value
  )
{
  if (Length == 0) {
    return Buffer;
  }

  ASSERT ((Length - 1) <= (MAX_ADDRESS - (UINTN)Buffer));
  return InternalMemSetMem (Buffer, Length, Value);
}

/**
  Clears Length bytes of Buffer.

  @param[out] Buffer  The bytes to clear; may be NULL only when Length is 0.
  @param[in]  Length  How many.

  @return Buffer.
**/
VOID *
EFIAPI
ZeroMem (
  OUT VOID   *Buffer,
  IN  UINTN  Length
  )
{
  if (Length == 0) {
    return Buffer;
  }

  ASSERT (Buffer != NULL);
  ASSERT ((Length - 1) <= (MAX_ADDRESS - (UINTN)Buffer));
  if (Buffer == NULL) {
    return Buffer;
  }

  return InternalMemSetMem (Buffer, Length, 0);
}

/**
  Compares two buffers byte by byte.

  @param[in] DestinationBuffer  A buffer.
  @param[in] SourceBuffer       The buffer to compare it with.
  @param[in] Length             How many bytes.

  @retval 0      The bytes are equal, Length is 0 or both buffers are one.
  @retval other  The first differing byte of DestinationBuffer minus that of
                 SourceBuffer.
**/
INTN
EFIAPI
CompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  if ((Length == 0) || (DestinationBuffer == SourceBuffer)) {
    return 0;
  }

  ASSERT (DestinationBuffer != NULL);
  ASSERT (SourceBuffer != NULL);
  ASSERT ((Length - 1) <= (MAX_ADDRESS - (UINTN)DestinationBuffer));
  ASSERT ((Length - 1) <= (MAX_ADDRESS - (UINTN)SourceBuffer));
  if ((DestinationBuffer == NULL) || (SourceBuffer == NULL)) {
    return (DestinationBuffer == NULL) ? -1 : 1;
  }

  return InternalMemCompareMem (DestinationBuffer, SourceBuffer, Length);
}

}
