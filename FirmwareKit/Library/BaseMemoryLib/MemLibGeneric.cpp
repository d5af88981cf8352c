/** @file
  Copy, fill and compare in plain C++: whole 64-bit words where both buffers
  allow it, bytes elsewhere. Stores go through volatile pointers so that the
  loops stay loops (see MemLibInternals.h).
**/
#include "MemLibInternals.h"

/**
  Copies Length bytes; the buffers may overlap in either direction.

  @param[out] DestinationBuffer  Where the bytes go.
  @param[in]  SourceBuffer       Where they come from.
  @param[in]  Length             How many.

  @return DestinationBuffer.
**/
MEM_LIB_LOOP
VOID *
InternalMemCopyMem (
  OUT VOID        *DestinationBuffer,
  IN  CONST VOID  *SourceBuffer,
  IN  UINTN       Length
  )
{
  MEM_LIB_BYTE_STORE  *Destination;
  CONST UINT8         *Source;
  BOOLEAN             Words;

  Destination = (MEM_LIB_BYTE_STORE *)DestinationBuffer;
  Source      = (CONST UINT8 *)SourceBuffer;
  if ((Destination == Source) || (Length == 0)) {
    return DestinationBuffer;
  }

  //
  // Words only when both pointers reach a word boundary together.
  //
  Words = (BOOLEAN)((((UINTN)Destination ^ (UINTN)Source) & (MEM_LIB_WORD_SIZE - 1)) == 0);

  if ((UINTN)Destination - (UINTN)Source >= Length) {
    //
    // The destination starts below the source or past its end: going up never
    // overwrites a byte before it is read.
    //
    if (Words) {
      while ((Length != 0) && (((UINTN)Destination & (MEM_LIB_WORD_SIZE - 1)) != 0)) {
        *Destination++ = *Source++;
        Length--;
      }

      while (Length >= MEM_LIB_WORD_SIZE) {
        *(MEM_LIB_WORD_STORE *)Destination = *(CONST MEM_LIB_WORD *)Source;
        Destination += MEM_LIB_WORD_SIZE;
        Source      += MEM_LIB_WORD_SIZE;
        Length      -= MEM_LIB_WORD_SIZE;
      }
    }

    while (Length != 0) {
      *Destination++ = *Source++;
      Length--;
    }
  } else {
    //
    // The destination overlaps the end of the source: go down from the end.
    //
    Destination += Length;
    Source      += Length;
    if (Words) {
      while ((Length != 0) && (((UINTN)Destination & (MEM_LIB_WORD_SIZE - 1)) != 0)) {
        *--Destination = *--Source;
        Length--;
      }

      while (Length >= MEM_LIB_WORD_SIZE) {
        Destination -= MEM_LIB_WORD_SIZE;
        Source      -= MEM_LIB_WORD_SIZE;
        Length      -= MEM_LIB_WORD_SIZE;
        *(MEM_LIB_WORD_STORE *)Destination = *(CONST MEM_LIB_WORD *)Source;
      }
    }

    while (Length != 0) {
      *--Destination = *--Source;
      Length--;
    }
  }

  return DestinationBuffer;
}

/**
  Fills Length bytes with Value.

  @param[out] Buffer  The bytes to fill.
  @param[in]  Length  How many.
  @param[in]  Value   The byte to store.

  @return Buffer.
**/
MEM_LIB_LOOP
VOID *
InternalMemSetMem (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT8  Value
  )
{
  MEM_LIB_BYTE_STORE  *Destination;
  MEM_LIB_WORD        Pattern;

  Destination = (MEM_LIB_BYTE_STORE *)Buffer;
  while ((Length != 0) && (((UINTN)Destination & (MEM_LIB_WORD_SIZE - 1)) != 0)) {
    *Destination++ = Value;
    Length--;
  }

  Pattern = (MEM_LIB_WORD)Value * 0x0101010101010101ULL;
  while (Length >= MEM_LIB_WORD_SIZE) {
    *(MEM_LIB_WORD_STORE *)Destination = Pattern;
    Destination += MEM_LIB_WORD_SIZE;
    Length      -= MEM_LIB_WORD_SIZE;
  }

  while (Length != 0) {
    *Destination++ = Value;
    Length--;
  }

  return Buffer;
}

/**
  Compares Length bytes as unsigned values.

  @param[in] DestinationBuffer  A buffer.
  @param[in] SourceBuffer       The buffer to compare it with.
  @param[in] Length             How many bytes.

  @retval 0      The bytes are equal.
  @retval other  The first differing byte of DestinationBuffer minus that of
                 SourceBuffer.
**/
MEM_LIB_LOOP
INTN
InternalMemCompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  CONST UINT8  *Left;
  CONST UINT8  *Right;

  Left  = (CONST UINT8 *)DestinationBuffer;
  Right = (CONST UINT8 *)SourceBuffer;
  for ( ; Length != 0; Length--, Left++, Right++) {
    if (*Left != *Right) {
      return (INTN)*Left - (INTN)*Right;
    }
  }

  return 0;
}
