/** @file
  The copy, fill and compare loops behind both the kit's functions and the C
  functions compilers emit calls to.

  The loops must never become calls to memcpy or memset themselves (gcc's
  loop distribution and clang's loop idiom recognition do that when builtins
  are allowed), or memcpy would call itself. Their stores are volatile, which
  no compiler turns into a call whatever the flags; gcc also has the pass
  switched off per function.
**/
#ifndef MEM_LIB_INTERNALS_H_
#define MEM_LIB_INTERNALS_H_

#include <Base.h>

#if defined (__clang__)
#define MEM_LIB_LOOP  __attribute__((noinline))
#else
#define MEM_LIB_LOOP  __attribute__((noinline, optimize ("no-tree-loop-distribute-patterns")))
#endif

//
// Word accesses may alias any object, as byte accesses do.
//
typedef UINT64 MEM_LIB_WORD __attribute__((may_alias));
typedef volatile UINT8 MEM_LIB_BYTE_STORE;
typedef volatile MEM_LIB_WORD MEM_LIB_WORD_STORE;

#define MEM_LIB_WORD_SIZE  sizeof (MEM_LIB_WORD)

/**
  Copies Length bytes; the buffers may overlap in either direction.

  @return DestinationBuffer.
**/
VOID *
InternalMemCopyMem (
  OUT VOID        *DestinationBuffer,
  IN  CONST VOID  *SourceBuffer,
  IN  UINTN       Length
  );

/**
  Fills Length bytes with Value.

  @return Buffer.
**/
VOID *
InternalMemSetMem (
  OUT VOID   *Buffer,
  IN  UINTN  Length,
  IN  UINT8  Value
  );

/**
  Compares Length bytes.

  @return 0 when equal, else the first differing byte of DestinationBuffer
          minus that of SourceBuffer.
**/
INTN
InternalMemCompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  );

#endif
