/** @file
  memcpy, memmove, memset and memcmp with the C library's names and calling
  convention: compilers emit calls to them for structure copies and
  initialisation even in freestanding builds. No assertions here, since the
  debug library itself copies structures.
**/
#include "MemLibInternals.h"

typedef __SIZE_TYPE__  MEM_LIB_SIZE_T;

static_assert (sizeof (MEM_LIB_SIZE_T) == sizeof (UINTN), "size_t is pointer-sized");

//
// The module's own, never the process's: exported from a host module that a
// program needs at load, they would stand in for the C library's everywhere.
//
#if defined (__ELF__)
#define MEM_LIB_INTRINSIC  __attribute__ ((visibility ("hidden")))
#else
#define MEM_LIB_INTRINSIC
#endif

extern "C" {

/**
  Copies Count bytes; overlap is tolerated, as memmove.

  @return Destination.
**/
MEM_LIB_INTRINSIC
void *
memcpy (
  void            *Destination,
  const void      *Source,
  MEM_LIB_SIZE_T  Count
  )
{
  return InternalMemCopyMem (Destination, Source, Count);
}

/**
  Copies Count bytes; the buffers may overlap.

  @return Destination.
**/
MEM_LIB_INTRINSIC
void *
memmove (
  void            *Destination,
  const void      *Source,
  MEM_LIB_SIZE_T  Count
  )
{
  return InternalMemCopyMem (Destination, Source, Count);
}

/**
  Fills Count bytes with the low byte of Value.

  @return Destination.
**/
MEM_LIB_INTRINSIC
void *
memset (
  void            *Destination,
  int             Value,
  MEM_LIB_SIZE_T  Count
  )
{
  return InternalMemSetMem (Destination, Count, (UINT8)Value);
}

/**
  Compares Count bytes as unsigned values.

  @retval 0   The bytes are equal.
  @retval -1  The first difference is smaller in Left.
  @retval 1   The first difference is larger in Left.
**/
MEM_LIB_INTRINSIC
int
memcmp (
  const void      *Left,
  const void      *Right,
  MEM_LIB_SIZE_T  Count
  )
{
  INTN  Difference;

  Difference = InternalMemCompareMem (Left, Right, Count);
  return (Difference < 0) ? -1 : ((Difference > 0) ? 1 : 0);
}

}
