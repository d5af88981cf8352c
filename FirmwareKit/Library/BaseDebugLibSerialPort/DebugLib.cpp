/** @file
  Debug library over the serial port library, with this module's build
  values: property mask 0x1F (assertions, DEBUG output, DEBUG_CODE, memory
  clearing, a breakpoint on a failed assertion; no dead loop), fixed print
  level 0xFFFFFFFF, and lines of at most 255 characters.

  A DEBUG line prints when its level meets the run-time mask of
  GetDebugPrintErrorLevel; an assertion line prints whatever that mask says.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialPortLib.h>
#include <Library/UefiDriverEntryPoint.h>

extern "C" {

/**
  The library's constructor: brings the serial console up, so that every
  later constructor can print.

  @return The status of SerialPortInitialize.
**/
RETURN_STATUS
EFIAPI
BaseDebugLibSerialPortConstructor (
  VOID
  )
{
  return SerialPortInitialize ();
}

/**
  Prints a formatted line on the serial console when ErrorLevel meets the
  run-time message-level mask.

  @param[in] ErrorLevel  The line's level, DEBUG_INFO or DEBUG_ERROR for example.
  @param[in] Format      The format, with PrintLib's conversions.
  @param[in] ...         Its arguments.
**/
VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  CHAR8    Buffer[MAX_DEBUG_MESSAGE_LENGTH];
  VA_LIST  Marker;

  ASSERT (Format != NULL);
  if (Format == NULL) {
    return;
  }

  if ((ErrorLevel & GetDebugPrintErrorLevel ()) == 0) {
    return;
  }

  VA_START (Marker, Format);
  AsciiVSPrint (Buffer, sizeof (Buffer), Format, Marker);
  VA_END (Marker);

  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));
}

/**
  Prints "ASSERT [module] file(line): description" on the serial console,
  whatever the message-level mask, then executes a breakpoint. Returns when
  the breakpoint does.

  @param[in] FileName     The source file of the assertion.
  @param[in] LineNumber   Its line.
  @param[in] Description  The expression that was false.
**/
VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  CHAR8  Buffer[MAX_DEBUG_MESSAGE_LENGTH];

  AsciiSPrint (Buffer, sizeof (Buffer), "ASSERT [%a] %a(%d): %a\n", gEfiCallerBaseName, FileName, LineNumber, Description);
  SerialPortWrite ((UINT8 *)Buffer, AsciiStrLen (Buffer));

  if ((DEBUG_LIB_PROPERTY_MASK & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint ();
  } else if ((DEBUG_LIB_PROPERTY_MASK & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop ();
  }
}

/**
  Tells whether ASSERT checks its expression.

  @retval TRUE   Assertions are on in this build.
  @retval FALSE  They are off.
**/
BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  )
{
  return (BOOLEAN)((DEBUG_LIB_PROPERTY_MASK & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0);
}

/**
  Tells whether DEBUG prints at all.

  @retval TRUE   DEBUG output is on in this build.
  @retval FALSE  It is off.
**/
BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  )
{
  return (BOOLEAN)((DEBUG_LIB_PROPERTY_MASK & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0);
}

/**
  Tells whether lines of ErrorLevel are built in; the run-time mask decides
  later whether they print.

  @param[in] ErrorLevel  A message level.

  @retval TRUE   ErrorLevel meets the fixed print level.
  @retval FALSE  It does not.
**/
BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  )
{
  return (BOOLEAN)((ErrorLevel & DEBUG_LIB_FIXED_PRINT_LEVEL) != 0);
}

}
