/** @file
  The formatter behind AsciiSPrint and AsciiVSPrint.
**/
#ifndef PRINT_LIB_INTERNAL_H_
#define PRINT_LIB_INTERNAL_H_

#include <Base.h>

//
// Conversion flags, gathered while a '%' is parsed.
//
#define LEFT_JUSTIFY       0x0001
#define PREFIX_BLANK       0x0002
#define PREFIX_SIGN        0x0004
#define PREFIX_ZERO        0x0008
#define COMMA_TYPE         0x0010
#define LONG_TYPE          0x0020
#define PAD_TO_WIDTH       0x0040
#define PRECISION          0x0080
#define ARGUMENT_UNICODE   0x0100
#define ARGUMENT_REVERSED  0x0200
#define RADIX_HEX          0x0400
#define UNSIGNED_TYPE      0x0800

//
// Room for any converted value: 20 decimal digits of a 64-bit number behind a
// leading terminator, or a GUID's 36 characters and its terminator.
//
#define MAXIMUM_VALUE_CHARACTERS  38

/**
  Formats FormatString with the arguments in Marker into Buffer.

  @param[out] Buffer        Where the text goes.
  @param[in]  BufferSize    Its size in bytes; at least 1.
  @param[in]  FormatString  The format; not NULL.
  @param[in]  Marker        The arguments.

  @return The number of characters written, the terminator excluded.
**/
UINTN
PrintLibInternalFormat (
  OUT CHAR8        *Buffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  IN  VA_LIST      Marker
  );

#endif
