/** @file
  Platform hook run before the serial ports are programmed.
**/
#ifndef PLATFORM_HOOK_LIB_H_
#define PLATFORM_HOOK_LIB_H_

#include <Base.h>

extern "C" {

RETURN_STATUS
EFIAPI
SerialPortPlatformInitialize (
  VOID
  );

}

#endif
