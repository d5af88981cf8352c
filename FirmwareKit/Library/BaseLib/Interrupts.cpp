/** @file
  Interrupt-state helpers built on the instance's enable, disable and query.
**/
#include <Base.h>
#include <Library/BaseLib.h>

extern "C" {

/**
  Disables interrupts and tells whether they were enabled.

  @retval TRUE   Interrupts were enabled.
  @retval FALSE  Interrupts were disabled.
**/
BOOLEAN
EFIAPI
SaveAndDisableInterrupts (
  VOID
  )
{
  BOOLEAN  InterruptState;

  InterruptState = GetInterruptState ();
  DisableInterrupts ();
  return InterruptState;
}

/**
  Enables or disables interrupts.

  @param[in] InterruptState  TRUE to enable, FALSE to disable.

  @return InterruptState.
**/
BOOLEAN
EFIAPI
SetInterruptState (
  IN BOOLEAN  InterruptState
  )
{
  if (InterruptState) {
    EnableInterrupts ();
  } else {
    DisableInterrupts ();
  }

  return InterruptState;
}

}
