/** @file
  Port I/O and memory-mapped I/O. The image instance executes in/out and
  volatile loads/stores; the host instance reaches the emulated buses.
  The 16- and 32-bit forms assert natural alignment.
**/
#ifndef IO_LIB_H_
#define IO_LIB_H_

#include <Base.h>

extern "C" {

UINT8  EFIAPI IoRead8 (IN UINTN Port);
UINT8  EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 EFIAPI IoRead16 (IN UINTN Port);
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT32 EFIAPI IoRead32 (IN UINTN Port);
UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value);

UINT32 EFIAPI MmioRead32 (IN UINTN Address);
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value);

}

#endif
