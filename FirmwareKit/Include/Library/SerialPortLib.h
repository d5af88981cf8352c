/** @file
  Serial port services behind the debug library.
**/
#ifndef SERIAL_PORT_LIB_H_
#define SERIAL_PORT_LIB_H_

#include <Base.h>

extern "C" {

RETURN_STATUS
EFIAPI
SerialPortInitialize (
  VOID
  );

/**
  @return NumberOfBytes when all of them went out, 0 otherwise (and for a NULL
          Buffer or a flush).
**/
UINTN
EFIAPI
SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  );

}

#endif
