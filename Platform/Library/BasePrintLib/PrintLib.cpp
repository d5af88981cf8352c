/** @file
  Formatted printing into ASCII buffers with the firmware kit's conversions.

  Output is always NUL-terminated and cut at BufferSize - 1 characters; an
  argument is never read beyond what its conversion asks for.
**/
#include <Uefi/UefiBaseType.h>
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>

// Turns a format string and its arguments into bounded ASCII text. AsciiSPrint hands its arguments
// to AsciiVSPrint, which parses each conversion into flags, width and precision, fetches the
// argument and mostly leaves the layout to PrintField for text and PrintNumber for integers.
// Characters end up in a PRINT_OUTPUT, which carries the buffer, its size and the count stored so
// far. Arguments are taken in format order: a starred width, a starred precision, then the value.
#define PRINT_FLAG_LEFT_JUSTIFY  0x01
#define PRINT_FLAG_PREFIX_ZERO   0x02
#define PRINT_FLAG_PREFIX_BLANK  0x04
#define PRINT_FLAG_PREFIX_SIGN   0x08
#define PRINT_FLAG_COMMA         0x10
#define PRINT_FLAG_LONG          0x20
// Set by a '.' even when its value is 0, so "%.0a", which prints no text, differs from "%a", which
// prints the whole string.
#define PRINT_FLAG_PRECISION     0x40

//
// The status names engineers know from their logs: success, warnings 1 to 5,
// errors 1 to 35.
//
STATIC CONST CHAR8 *CONST  mStatusWarningName[] = {
  "Success",
  "Warning Unknown Glyph",
  "Warning Delete Failure",
  "Warning Write Failure",
  "Warning Buffer Too Small",
  "Warning Stale Data",
};

// Indexed by error code minus one, so the order is fixed and the reserved entries must stay: code
// 31 is index 30, "End of File".
STATIC CONST CHAR8 *CONST  mStatusErrorName[] = {
  "Load Error",
  "Invalid Parameter",
  "Unsupported",
  "Bad Buffer Size",
  "Buffer Too Small",
  "Not Ready",
  "Device Error",
  "Write Protected",
  "Out of Resources",
  "Volume Corrupt",
  "Volume Full",
  "No Media",
  "Media changed",
  "Not Found",
  "Access Denied",
  "No Response",
  "No mapping",
  "Time out",
  "Not started",
  "Already started",
  "Aborted",
  "ICMP Error",
  "TFTP Error",
  "Protocol Error",
  "Incompatible Version",
  "Security Violation",
  "CRC Error",
  "End of Media",
  "Reserved (29)",
  "Reserved (30)",
  "End of File",
  "Invalid Language",
  "Compromised Data",
  "IP Address Conflict",
  "HTTP Error",
};

// Length counts the characters stored, without the terminator, and stays below a nonzero Size, so
// Buffer[Length] is a valid place for the NUL.
typedef struct {
  CHAR8    *Buffer;
  UINTN    Size;
  UINTN    Length;
} PRINT_OUTPUT;

// Drops the character once only the terminator's slot is left: with Size 4, a fourth character
// finds 3 + 1 < 4 false. Callers can keep emitting without checking for room.
STATIC
VOID
PrintPutChar (
  IN OUT PRINT_OUTPUT  *Out,
  IN     CHAR8         Character
  )
{
  if (Out->Length + 1 < Out->Size) {
    Out->Buffer[Out->Length++] = Character;
  }
}

//
// Upper-case digits in every hexadecimal conversion, as the kit's logs show
// them.
//
STATIC CONST CHAR8  mDigits[] = "0123456789ABCDEF";

/**
  Emits Count copies of Character, stopping when the buffer is full, so a
  caller-controlled width or precision costs no more than the buffer.
**/
STATIC
VOID
PrintPad (
  IN OUT PRINT_OUTPUT  *Out,
  IN     CHAR8         Character,
  IN     UINTN         Count
  )
{
  while ((Count-- != 0) && (Out->Length + 1 < Out->Size)) {
    PrintPutChar (Out, Character);
  }
}

/**
  Emits Text (Length characters) justified in Width.
**/
STATIC
VOID
PrintField (
  IN OUT PRINT_OUTPUT  *Out,
  IN     CONST CHAR8   *Text,
  IN     UINTN         Length,
  IN     UINTN         Width,
  IN     UINTN         Flags
  )
{
  UINTN  Index;

  if (((Flags & PRINT_FLAG_LEFT_JUSTIFY) == 0) && (Width > Length)) {
    PrintPad (Out, ' ', Width - Length);
  }

  for (Index = 0; Index < Length; Index++) {
    PrintPutChar (Out, Text[Index]);
  }

  if (((Flags & PRINT_FLAG_LEFT_JUSTIFY) != 0) && (Width > Length)) {
    PrintPad (Out, ' ', Width - Length);
  }
}

/**
  Emits an unsigned number in Radix 10 or 16, with sign, zero padding,
  precision and thousands separators as the flags ask.
**/
STATIC
VOID
PrintNumber (
  IN OUT PRINT_OUTPUT  *Out,
  IN     UINT64        Value,
  IN     BOOLEAN       Negative,
  IN     UINTN         Radix,
  IN     UINTN         Width,
  IN     UINTN         Precision,
  IN     UINTN         Flags
  )
{
  CHAR8  Digits[32];
  UINTN  DigitCount;
  UINTN  CommaCount;
  UINTN  ZeroCount;
  UINTN  Length;
  UINTN  Index;
  CHAR8  Sign;

  DigitCount = 0;
  // Digits come out least significant first and are printed backwards below. The do-while gives
  // the value 0 its one digit, and a 64-bit value needs at most 20.
  do {
    Digits[DigitCount++] = mDigits[Value % Radix];
    Value               /= Radix;
  } while (Value != 0);

  Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if ((Flags & PRINT_FLAG_PREFIX_SIGN) != 0) {
    Sign = '+';
  } else if ((Flags & PRINT_FLAG_PREFIX_BLANK) != 0) {
    Sign = ' ';
  }

  CommaCount = 0;
  if (((Flags & PRINT_FLAG_COMMA) != 0) && (Radix == 10)) {
    // One separator for each group of three after the leading digits: 7 digits give (7 - 1) / 3 =
    // 2, as in 1,234,567, and 3 digits give 0.
    CommaCount = (DigitCount - 1) / 3;
    //
    // Separators and zero fill do not mix: the field is padded with blanks.
    //
    Flags &= ~(UINTN)PRINT_FLAG_PREFIX_ZERO;
  }

  Length = DigitCount + CommaCount + ((Sign != 0) ? 1 : 0);

  //
  // Padding beyond a whole buffer would never show; the bounds also keep the
  // field length below from overflowing.
  //
  if (Width > Out->Size + Length) {
    Width = Out->Size + Length;
  }

  if (Precision > Out->Size + DigitCount) {
    Precision = Out->Size + DigitCount;
  }

  ZeroCount = 0;
  // A precision sets the minimum digit count and switches zero filling off: 42 under "%08.4d" gets
  // two zeros here and four blanks in front.
  if ((Flags & PRINT_FLAG_PRECISION) != 0) {
    if (Precision > DigitCount) {
      ZeroCount = Precision - DigitCount;
    }
  } else if (((Flags & PRINT_FLAG_PREFIX_ZERO) != 0) && ((Flags & PRINT_FLAG_LEFT_JUSTIFY) == 0) && (Width > Length)) {
    // The sign is already part of Length, so zeros fill just the rest of the field: -42 under
    // "%06d" has Length 3 and gets 3 zeros, "-00042".
    ZeroCount = Width - Length;
  }

  Length += ZeroCount;

  if (((Flags & PRINT_FLAG_LEFT_JUSTIFY) == 0) && (Width > Length)) {
    PrintPad (Out, ' ', Width - Length);
  }

  if (Sign != 0) {
    PrintPutChar (Out, Sign);
  }

  PrintPad (Out, '0', ZeroCount);

  for (Index = DigitCount; Index > 0; Index--) {
    PrintPutChar (Out, Digits[Index - 1]);
    // Index - 1 digits are still to come, so a comma follows when that is a multiple of three: for
    // 1234567, at Index 7 and Index 4. Index > 1 prevents one after the last digit.
    if ((CommaCount != 0) && (Index > 1) && (((Index - 1) % 3) == 0)) {
      PrintPutChar (Out, ',');
    }
  }

  if (((Flags & PRINT_FLAG_LEFT_JUSTIFY) != 0) && (Width > Length)) {
    PrintPad (Out, ' ', Width - Length);
  }
}

extern "C" {

// Returns the number of characters stored, not the number the full text would have needed, so the
// return value alone does not tell a cut text from one that just fits. A NULL format gives an
// empty string.
UINTN
EFIAPI
AsciiVSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  IN  VA_LIST      Marker
  )
{
  PRINT_OUTPUT   Out;
  CONST CHAR8    *Format;
  UINTN          Flags;
  UINTN          Width;
  UINTN          Precision;
  UINT64         Value;
  INT64          SignedValue;
  CONST CHAR8    *AsciiString;
  CONST CHAR16   *UnicodeString;
  CHAR8          Character;
  RETURN_STATUS  Status;
  CONST GUID     *Guid;
  CHAR8          GuidText[37];
  PRINT_OUTPUT   GuidOut;
  UINTN          Length;

  if ((StartOfBuffer == NULL) || (BufferSize == 0)) {
    return 0;
  }

  Out.Buffer = StartOfBuffer;
  Out.Size   = BufferSize;
  Out.Length = 0;

  for (Format = FormatString; (Format != NULL) && (*Format != '\0'); Format++) {
    if (*Format != '%') {
      PrintPutChar (&Out, *Format);
      continue;
    }

    Flags     = 0;
    Width     = 0;
    Precision = 0;

    // Flags may come in any order. A '0' is a flag only before the width starts: in "%010d" the
    // first 0 is the flag and the width is 10.
    for (Format++; ; Format++) {
      if (*Format == '-') {
        Flags |= PRINT_FLAG_LEFT_JUSTIFY;
      } else if (*Format == '+') {
        Flags |= PRINT_FLAG_PREFIX_SIGN;
      } else if (*Format == ' ') {
        Flags |= PRINT_FLAG_PREFIX_BLANK;
      } else if (*Format == ',') {
        Flags |= PRINT_FLAG_COMMA;
      } else if (*Format == '0') {
        Flags |= PRINT_FLAG_PREFIX_ZERO;
      } else {
        break;
      }
    }

    if (*Format == '*') {
      Width = VA_ARG (Marker, UINTN);
      Format++;
    } else {
      while ((*Format >= '0') && (*Format <= '9')) {
        Width = Width * 10 + (UINTN)(*Format - '0');
        Format++;
      }
    }

    if (*Format == '.') {
      Flags |= PRINT_FLAG_PRECISION;
      Format++;
      if (*Format == '*') {
        Precision = VA_ARG (Marker, UINTN);
        Format++;
      } else {
        while ((*Format >= '0') && (*Format <= '9')) {
          Precision = Precision * 10 + (UINTN)(*Format - '0');
          Format++;
        }
      }
    }

    while ((*Format == 'l') || (*Format == 'L')) {
      Flags |= PRINT_FLAG_LONG;
      Format++;
    }

    switch (*Format) {
      case '\0':
        // The format ended inside a conversion. Stepping back lets the loop's own increment land
        // on the NUL again and stop; otherwise it would run past the end of the string.
        Format--;
        break;

      case '%':
        PrintPutChar (&Out, '%');
        break;

      case 'c':
        Character = (CHAR8)VA_ARG (Marker, UINTN);
        PrintField (&Out, &Character, 1, Width, Flags);
        break;

      case 'a':
        AsciiString = VA_ARG (Marker, CONST CHAR8 *);
        if (AsciiString == NULL) {
          AsciiString = "<null string>";
        }

        for (Length = 0; AsciiString[Length] != '\0'; Length++) {
          if (((Flags & PRINT_FLAG_PRECISION) != 0) && (Length >= Precision)) {
            break;
          }
        }

        PrintField (&Out, AsciiString, Length, Width, Flags);
        break;

      case 's':
      case 'S':
        UnicodeString = VA_ARG (Marker, CONST CHAR16 *);
        if (UnicodeString == NULL) {
          PrintField (&Out, "<null string>", 13, Width, Flags);
          break;
        }

        for (Length = 0; UnicodeString[Length] != 0; Length++) {
          if (((Flags & PRINT_FLAG_PRECISION) != 0) && (Length >= Precision)) {
            break;
          }
        }

        // The same justification as PrintField, which takes only CHAR8 text; here each CHAR16 unit
        // is narrowed on its own and counts as one column.
        if (((Flags & PRINT_FLAG_LEFT_JUSTIFY) == 0) && (Width > Length)) {
          PrintPad (&Out, ' ', Width - Length);
        }

        for (UINTN Index = 0; Index < Length; Index++) {
          PrintPutChar (&Out, (UnicodeString[Index] < 0x80) ? (CHAR8)UnicodeString[Index] : '?');
        }

        if (((Flags & PRINT_FLAG_LEFT_JUSTIFY) != 0) && (Width > Length)) {
          PrintPad (&Out, ' ', Width - Length);
        }

        break;

      case 'd':
      case 'i':
        if ((Flags & PRINT_FLAG_LONG) != 0) {
          SignedValue = VA_ARG (Marker, INT64);
        } else {
          // Only the low 32 bits count, so the sign comes from bit 31: 0xFFFFFFFF prints as -1
          // whatever the upper half of the argument holds.
          SignedValue = (INT32)VA_ARG (Marker, UINTN);
        }

        // Negating as unsigned also works for the smallest INT64, whose magnitude
        // 0x8000000000000000 does not fit in an INT64.
        Value = (SignedValue < 0) ? (UINT64)0 - (UINT64)SignedValue : (UINT64)SignedValue;
        PrintNumber (&Out, Value, (BOOLEAN)(SignedValue < 0), 10, Width, Precision, Flags);
        break;

      case 'u':
        if ((Flags & PRINT_FLAG_LONG) != 0) {
          Value = VA_ARG (Marker, UINT64);
        } else {
          Value = (UINT32)VA_ARG (Marker, UINTN);
        }

        //
        // An unsigned number has no sign to show.
        //
        PrintNumber (&Out, Value, FALSE, 10, Width, Precision, Flags & ~(UINTN)(PRINT_FLAG_PREFIX_SIGN | PRINT_FLAG_PREFIX_BLANK));
        break;

      case 'x':
      case 'X':
        if ((Flags & PRINT_FLAG_LONG) != 0) {
          Value = VA_ARG (Marker, UINT64);
        } else {
          Value = (UINT32)VA_ARG (Marker, UINTN);
        }

        PrintNumber (&Out, Value, FALSE, 16, Width, Precision, Flags & ~(UINTN)PRINT_FLAG_COMMA);
        break;

      case 'p':
        //
        // As %lX, zero-filled to the width given; no sign or separators.
        //
        Value = (UINT64)(UINTN)VA_ARG (Marker, VOID *);
        // The flags are built afresh: a precision is dropped so that zero filling applies, and '-'
        // is kept, which makes PrintNumber pad with blanks on the right instead.
        PrintNumber (&Out, Value, FALSE, 16, Width, 0, PRINT_FLAG_PREFIX_ZERO | (Flags & PRINT_FLAG_LEFT_JUSTIFY));
        break;

      case 'r':
        Status = VA_ARG (Marker, RETURN_STATUS);
        if (Status < ARRAY_SIZE (mStatusWarningName)) {
          AsciiString = mStatusWarningName[Status];
        } else if (RETURN_ERROR (Status) && ((Status & ~MAX_BIT) >= 1) && ((Status & ~MAX_BIT) <= ARRAY_SIZE (mStatusErrorName))) {
          // The top bit marks an error and the rest is its code: with a 64-bit status,
          // 0x8000000000000002 has code 2 and takes index 1, "Invalid Parameter".
          AsciiString = mStatusErrorName[(Status & ~MAX_BIT) - 1];
        } else {
          AsciiString = nullptr;
        }

        if (AsciiString != NULL) {
          PrintField (&Out, AsciiString, AsciiStrLen (AsciiString), Width, Flags);
        } else {
          // A status with no name prints in hexadecimal with at least 8 digits, ignoring the
          // caller's width and flags; 0x8000000000000024, code 36, shows all 16.
          PrintNumber (&Out, Status, FALSE, 16, 8, 0, PRINT_FLAG_PREFIX_ZERO);
        }

        break;

      case 'g':
        Guid = VA_ARG (Marker, CONST GUID *);
        if (Guid == NULL) {
          PrintField (&Out, "<null guid>", 11, Width, Flags);
          break;
        }

        // The GUID is composed in its own buffer, 36 characters and a spare slot, so that Width
        // can justify it as one piece. No NUL is added; GuidOut.Length bounds the text.
        GuidOut.Buffer = GuidText;
        GuidOut.Size   = sizeof (GuidText);
        GuidOut.Length = 0;
        PrintNumber (&GuidOut, Guid->Data1, FALSE, 16, 8, 0, PRINT_FLAG_PREFIX_ZERO);
        PrintPutChar (&GuidOut, '-');
        PrintNumber (&GuidOut, Guid->Data2, FALSE, 16, 4, 0, PRINT_FLAG_PREFIX_ZERO);
        PrintPutChar (&GuidOut, '-');
        PrintNumber (&GuidOut, Guid->Data3, FALSE, 16, 4, 0, PRINT_FLAG_PREFIX_ZERO);
        PrintPutChar (&GuidOut, '-');
        for (UINTN Index = 0; Index < 8; Index++) {
          // The first two bytes of Data4 form the fourth group and the other six the last,
          // completing the 8-4-4-4-12 digit layout.
          if (Index == 2) {
            PrintPutChar (&GuidOut, '-');
          }

          PrintNumber (&GuidOut, Guid->Data4[Index], FALSE, 16, 2, 0, PRINT_FLAG_PREFIX_ZERO);
        }

        PrintField (&Out, GuidText, GuidOut.Length, Width, Flags);
        break;

      default:
        //
        // An unknown conversion prints as written, so the line still tells
        // what was meant.
        //
        PrintPutChar (&Out, '%');
        // No argument is consumed, so the next conversion that takes one reads the argument meant
        // for this one.
        PrintPutChar (&Out, *Format);
        break;
    }
  }

  Out.Buffer[Out.Length] = '\0';
  return Out.Length;
}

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
