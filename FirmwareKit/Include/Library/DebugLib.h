/** @file
  Debug output and assertions.

  DEBUG prints a line when its level is in both the fixed print level and the
  run-time mask. ASSERT prints whatever the mask, then breaks; when the
  breakpoint returns, the caller goes on.
**/
#ifndef DEBUG_LIB_H_
#define DEBUG_LIB_H_

#include <Base.h>

extern "C" {

#define DEBUG_INIT      0x00000001
#define DEBUG_WARN      0x00000002
#define DEBUG_LOAD      0x00000004
#define DEBUG_FS        0x00000008
#define DEBUG_POOL      0x00000010
#define DEBUG_PAGE      0x00000020
#define DEBUG_INFO      0x00000040
#define DEBUG_DISPATCH  0x00000080
#define DEBUG_VARIABLE  0x00000100
#define DEBUG_BM        0x00000400
#define DEBUG_BLKIO     0x00001000
#define DEBUG_NET       0x00004000
#define DEBUG_UNDI      0x00010000
#define DEBUG_LOADFILE  0x00020000
#define DEBUG_EVENT     0x00080000
#define DEBUG_GCD       0x00100000
#define DEBUG_CACHE     0x00200000
#define DEBUG_VERBOSE   0x00400000
#define DEBUG_ERROR     0x80000000

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED       0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED        0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED         0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED       0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED  0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED    0x20

//
// Build values of this module.
//
#define DEBUG_LIB_PROPERTY_MASK        0x1F
#define DEBUG_LIB_FIXED_PRINT_LEVEL    0xFFFFFFFF
#define MAX_DEBUG_MESSAGE_LENGTH       0x100

/**
  Prints a formatted line when ErrorLevel is enabled in the run-time mask.
**/
VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  );

/**
  Prints "ASSERT [module] file(line): description" and breaks.
**/
VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  );

BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  );

BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  );

BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  );

//
// The extra level of expansion makes the assertion text show the expression
// with its macros expanded, as the kit's logs do.
//
#define _ASSERT(Expression)  DebugAssert (__FILE__, __LINE__, #Expression)

#define ASSERT(Expression)          \
  do {                              \
    if (DebugAssertEnabled ()) {    \
      if (!(Expression)) {          \
        _ASSERT (Expression);       \
      }                             \
    }                               \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                              \
  do {                                                                                 \
    if (DebugAssertEnabled ()) {                                                       \
      if (EFI_ERROR (StatusParameter)) {                                               \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));  \
        _ASSERT (!EFI_ERROR (StatusParameter));                                        \
      }                                                                                \
    }                                                                                  \
  } while (FALSE)

#define ASSERT_RETURN_ERROR(StatusParameter)                                              \
  do {                                                                                    \
    if (DebugAssertEnabled ()) {                                                          \
      if (RETURN_ERROR (StatusParameter)) {                                               \
        DEBUG ((DEBUG_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter));  \
        _ASSERT (!RETURN_ERROR (StatusParameter));                                        \
      }                                                                                   \
    }                                                                                     \
  } while (FALSE)

#define _DEBUG_PRINT(PrintLevel, ...)              \
  do {                                             \
    if (DebugPrintLevelEnabled (PrintLevel)) {     \
      DebugPrint (PrintLevel, ##__VA_ARGS__);      \
    }                                              \
  } while (FALSE)

#define _DEBUG(Expression)  _DEBUG_PRINT Expression

#define DEBUG(Expression)        \
  do {                           \
    if (DebugPrintEnabled ()) {  \
      _DEBUG (Expression);       \
    }                            \
  } while (FALSE)

}

#endif
