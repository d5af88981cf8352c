/** @file
  What the base library's instances share: the jump-buffer layout the
  assembly relies on and the restore step each instance provides.
**/
#ifndef BASE_LIB_INTERNALS_H_
#define BASE_LIB_INTERNALS_H_

#include <Base.h>
#include <Library/BaseLib.h>

//
// Offsets the SetJump/LongJump assembly uses.
//
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rbx) == 0x00, "Rbx at 0x00");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rsp) == 0x08, "Rsp at 0x08");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rbp) == 0x10, "Rbp at 0x10");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rdi) == 0x18, "Rdi at 0x18");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rsi) == 0x20, "Rsi at 0x20");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, R12) == 0x28, "R12 at 0x28");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, R15) == 0x40, "R15 at 0x40");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rip) == 0x48, "Rip at 0x48");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, MxCsr) == 0x50, "MxCsr at 0x50");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, XmmBuffer) == 0x58, "XmmBuffer at 0x58");
static_assert (sizeof (((BASE_LIBRARY_JUMP_BUFFER *)0)->XmmBuffer) == 10 * 16, "room for XMM6-XMM15");

extern "C" {

/**
  Restores the context in JumpBuffer and resumes after its SetJump, which
  then returns Value. Provided by each instance in assembly. Declared not to
  return, so that sanitizer builds drop the shadow of the frames it unwinds.

  @param[in] JumpBuffer  A context saved by SetJump.
  @param[in] Value       What SetJump returns; not 0.
**/
__attribute__((noreturn))
VOID
EFIAPI
InternalLongJump (
  IN BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer,
  IN UINTN                     Value
  );

}

#endif
