/** @file
  The run-time message-level mask.
**/
#ifndef DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

extern "C" {

UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  );

}

#endif
