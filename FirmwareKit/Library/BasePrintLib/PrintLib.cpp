/** @file
  Formatted printing into ASCII buffers: the kit's AsciiSPrint and
  AsciiVSPrint. Arguments follow the Microsoft x64 variable-argument
  convention in every build.
**/
#include "PrintLibInternal.h"

#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

extern "C" {

/**
  Formats FormatString with the arguments in Marker into StartOfBuffer.

  @param[out] StartOfBuffer  Where the text goes; not NULL unless BufferSize is 0.
  @param[in]  BufferSize     Its size in bytes; the text is cut at
                             BufferSize - 1 characters and always terminated.
  @param[in]  FormatString   The format; not NULL.
  @param[in]  Marker         The arguments.

  @return The number of characters written, the terminator excluded; 0 when
          BufferSize is 0 or a pointer is NULL.
**/
UINTN
EFIAPI
AsciiVSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  IN  VA_LIST      Marker
  )
{
  if (BufferSize == 0) {
    return 0;
  }

  ASSERT (StartOfBuffer != NULL);
  ASSERT (FormatString != NULL);
  if (StartOfBuffer == NULL) {
    return 0;
  }

  if (FormatString == NULL) {
    *StartOfBuffer = '\0';
    return 0;
  }

  return PrintLibInternalFormat (StartOfBuffer, BufferSize, FormatString, Marker);
}

/**
  Formats FormatString with the arguments that follow it into StartOfBuffer.

  @param[out] StartOfBuffer  Where the text goes; not NULL unless BufferSize is 0.
  @param[in]  BufferSize     Its size in bytes; the text is cut at
                             BufferSize - 1 characters and always terminated.
  @param[in]  FormatString   The format; not NULL.
  @param[in]  ...            The arguments.

  @return The number of characters written, the terminator excluded.
**/
UINTN
EFIAPI
AsciiSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  ...
  )
{
  VA_LIST  Marker;
  UINTN    Length;

  VA_START (Marker, FormatString);
  Length = AsciiVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Length;
}

}
