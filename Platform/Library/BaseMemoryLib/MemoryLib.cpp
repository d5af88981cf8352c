/** @file
  Memory copy, fill and compare, and the four C functions compilers emit
  calls to for structure copies and zeroing even in freestanding builds.

  The loops go through volatile pointers so that no compiler turns them back
  into calls to memcpy or memset, which would recurse.
**/
#include <Base.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

// Shares three byte loops between two sets of entry points: the firmware kit's CopyMem, SetMem,
// ZeroMem and CompareMem, and the C library's memcpy, memmove, memset and memcmp. Each entry point
// adapts argument order, types or result and leaves the work to a loop. The loops keep no state
// and take lengths in bytes.
typedef __SIZE_TYPE__  SIZE_T_FOR_C;

static_assert (sizeof (SIZE_T_FOR_C) == sizeof (UINTN), "size_t is pointer-sized");

STATIC
VOID
InternalCopyBytes (
  OUT VOID        *Destination,
  IN  CONST VOID  *Source,
  IN  UINTN       Length
  )
{
  volatile UINT8        *Target;
  volatile CONST UINT8  *From;

  Target = (volatile UINT8 *)Destination;
  From   = (volatile CONST UINT8 *)Source;
  if ((Target == From) || (Length == 0)) {
    return;
  }

  // Copying upwards is right unless Target starts inside the source. With From at 100, Length 8
  // and Target at 104, the first write would destroy byte 104 before it was read, so that case
  // copies from the end down.
  if ((Target < From) || (Target >= From + Length)) {
    while (Length-- != 0) {
      *Target++ = *From++;
    }
  } else {
    Target += Length;
    From   += Length;
    while (Length-- != 0) {
      *--Target = *--From;
    }
  }
}

STATIC
VOID
InternalFillBytes (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT8  Value
  )
{
  volatile UINT8  *Target;

  Target = (volatile UINT8 *)Buffer;
  while (Length-- != 0) {
    *Target++ = Value;
  }
}

STATIC
INTN
InternalCompareBytes (
  IN CONST VOID  *Left,
  IN CONST VOID  *Right,
  IN UINTN       Length
  )
{
  volatile CONST UINT8  *A;
  volatile CONST UINT8  *B;

  A = (volatile CONST UINT8 *)Left;
  B = (volatile CONST UINT8 *)Right;
  for ( ; Length != 0; Length--, A++, B++) {
    if (*A != *B) {
      // The bytes are widened before the subtraction and so compare as unsigned: 0x80 against 0x7F
      // gives 1.
      return (INTN)*A - (INTN)*B;
    }
  }

  return 0;
}

extern "C" {

VOID *
EFIAPI
CopyMem (
  OUT VOID        *DestinationBuffer,
  IN  CONST VOID  *SourceBuffer,
  IN  UINTN       Length
  )
{
  // NULL pointers are accepted when there is nothing to copy.
  if (Length != 0) {
    ASSERT (DestinationBuffer != NULL);
    ASSERT (SourceBuffer != NULL);
  }

  InternalCopyBytes (DestinationBuffer, SourceBuffer, Length);
  return DestinationBuffer;
}

VOID *
EFIAPI
SetMem (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT8  Value
  )
{
  InternalFillBytes (Buffer, Length, Value);
  return Buffer;
}

VOID *
EFIAPI
ZeroMem (
  OUT VOID   *Buffer,
  IN  UINTN  Length
  )
{
  InternalFillBytes (Buffer, Length, 0);
  return Buffer;
}

INTN
EFIAPI
CompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  return InternalCompareBytes (DestinationBuffer, SourceBuffer, Length);
}

//
// The C library's names and calling convention, for calls the compiler emits.
//
void *
memcpy (
  void               *Destination,
  const void         *Source,
  SIZE_T_FOR_C       Length
  )
{
  // Overlapping buffers work here too, as the loop is the one memmove uses.
  InternalCopyBytes (Destination, Source, Length);
  return Destination;
}

void *
memmove (
  void               *Destination,
  const void         *Source,
  SIZE_T_FOR_C       Length
  )
{
  InternalCopyBytes (Destination, Source, Length);
  return Destination;
}

void *
memset (
  void          *Buffer,
  int           Value,
  SIZE_T_FOR_C  Length
  )
{
  // Only the low byte of Value is stored: 0x1FF fills with 0xFF.
  InternalFillBytes (Buffer, Length, (UINT8)Value);
  return Buffer;
}

int
memcmp (
  const void    *Left,
  const void    *Right,
  SIZE_T_FOR_C  Length
  )
{
  INTN  Result;

  Result = InternalCompareBytes (Left, Right, Length);
  // Callers get just the sign, while CompareMem returns the byte difference itself.
  return (Result < 0) ? -1 : ((Result > 0) ? 1 : 0);
}

}
