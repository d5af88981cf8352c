/** @file
  Formatted printing into ASCII buffers with the kit's conversions:
  %a %s %c %d %i %u %x %X %p %r %g %%, with flags '-', '0', ' ', '+', ',',
  a width (or '*'), a precision, and 'l'/'L' for 64-bit arguments.
**/
#ifndef PRINT_LIB_H_
#define PRINT_LIB_H_

#include <Base.h>

extern "C" {

/**
  Formats into StartOfBuffer, BufferSize bytes in all, always NUL-terminated
  when BufferSize is not 0.

  @return The number of characters written, the terminator excluded.
**/
UINTN
EFIAPI
AsciiVSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  IN  VA_LIST      Marker
  );

UINTN
EFIAPI
AsciiSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  ...
  );

}

#endif
