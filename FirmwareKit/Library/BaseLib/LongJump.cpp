/** @file
  LongJump: checks its arguments, then lets the instance's assembly restore
  the context.
**/
#include "BaseLibInternals.h"

#include <Library/DebugLib.h>

extern "C" {

/**
  Resumes the context saved by SetJump in JumpBuffer; that SetJump returns
  Value. Does not return.

  @param[in] JumpBuffer  A context saved by SetJump whose frame is still live.
  @param[in] Value       What SetJump returns; must not be 0.
**/
VOID
EFIAPI
LongJump (
  IN BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer,
  IN UINTN                     Value
  )
{
  ASSERT (JumpBuffer != NULL);
  ASSERT (((UINTN)JumpBuffer & (BASE_LIBRARY_JUMP_BUFFER_ALIGNMENT - 1)) == 0);
  ASSERT (Value != 0);
  if (JumpBuffer == NULL) {
    //
    // No context to go to: the caller goes on, as after any returning assertion.
    //
    return;
  }

  InternalLongJump (JumpBuffer, Value);
}

}
