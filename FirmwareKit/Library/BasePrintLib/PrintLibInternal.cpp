/** @file
  The formatter, with the kit's conversions and their particular rules:

  - %x and %X print the digits 0-9 and A-F; %X pads with zeros to the width.
  - Without 'l' or 'L', %d %i %u %x %X take an int; with it, 64 bits.
  - %p is 64-bit hexadecimal with no padding unless a width asks for it.
  - %a takes an ASCII string, %s and %S a UCS-2 one (each character's low
    byte is printed), %c a UCS-2 character; a NULL string prints
    "<null string>".
  - %g prints a GUID in registry form, %r a status by name, or "%08lX" of it
    when it has none.
  - An unknown conversion prints its character and takes no argument.
  - Every other character of the format, line ends included, is copied as
    it is.

  Output stops at the end of the buffer, which always receives a terminator;
  no argument is read after that.
**/
#include "PrintLibInternal.h"

#include <Uefi/UefiStatusNames.h>

//
// The digits of both hexadecimal conversions.
//
STATIC CONST CHAR8  mHexStr[] = {
  '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'
};

/**
  Writes Character Length times, stopping at EndBuffer.

  @param[in] Buffer     The next character position.
  @param[in] EndBuffer  The position reserved for the terminator.
  @param[in] Length     How many times.
  @param[in] Character  The character; its low byte is written.

  @return The next character position.
**/
STATIC
CHAR8 *
PrintLibFillBuffer (
  IN CHAR8  *Buffer,
  IN CHAR8  *EndBuffer,
  IN UINTN  Length,
  IN UINTN  Character
  )
{
  for ( ; (Length != 0) && (Buffer < EndBuffer); Length--) {
    *Buffer++ = (CHAR8)Character;
  }

  return Buffer;
}

/**
  Writes Value in Radix with its most significant digit last, behind a
  terminator at Buffer[0], so the digits can be read backwards from the
  returned position.

  @param[out] Buffer  At least 21 bytes.
  @param[in]  Value   The value.
  @param[in]  Radix   10 or 16.

  @return The position of the most significant digit.
**/
STATIC
CHAR8 *
PrintLibValueToReversedString (
  OUT CHAR8   *Buffer,
  IN  UINT64  Value,
  IN  UINTN   Radix
  )
{
  *Buffer = '\0';
  do {
    *(++Buffer) = mHexStr[Value % Radix];
    Value      /= Radix;
  } while (Value != 0);

  return Buffer;
}

/**
  Writes Value in hexadecimal, most significant digit first, with at least
  Digits digits.

  @param[out] Buffer  Room for 16 digits.
  @param[in]  Value   The value.
  @param[in]  Digits  The least number of digits, at most 16.

  @return The position after the last digit.
**/
STATIC
CHAR8 *
PrintLibHex (
  OUT CHAR8   *Buffer,
  IN  UINT64  Value,
  IN  UINTN   Digits
  )
{
  UINTN  Count;
  UINTN  Index;

  for (Count = 1; (Count < 16) && ((Value >> (4 * Count)) != 0); Count++) {
  }

  if (Count < Digits) {
    Count = Digits;
  }

  for (Index = 0; Index < Count; Index++) {
    Buffer[Index] = mHexStr[(Value >> (4 * (Count - 1 - Index))) & 0xF];
  }

  return Buffer + Count;
}

/**
  Reads the character at String: one byte, or two (little endian) for a
  UCS-2 string, which need not be aligned.

  @param[in] String  The argument string.
  @param[in] Step    1 or -1 for ASCII and reversed digits, 2 for UCS-2.

  @return The character.
**/
STATIC
UINTN
PrintLibArgumentCharacter (
  IN CONST CHAR8  *String,
  IN INTN         Step
  )
{
  if (Step == 2) {
    return (UINTN)(UINT8)String[0] | ((UINTN)(UINT8)String[1] << 8);
  }

  return (UINT8)String[0];
}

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
  )
{
  CHAR8          *OriginalBuffer;
  CHAR8          *EndBuffer;
  CONST CHAR8    *Format;
  UINTN          FormatCharacter;
  CONST CHAR8    *ArgumentString;
  INTN           Step;
  UINTN          Flags;
  UINTN          Width;
  UINTN          Precision;
  UINTN          Number;
  BOOLEAN        Done;
  CHAR8          Prefix;
  BOOLEAN        Comma;
  BOOLEAN        ZeroPad;
  UINTN          Count;
  UINTN          Digits;
  UINTN          Index;
  INT64          Value;
  UINT64         Magnitude;
  UINTN          Radix;
  RETURN_STATUS  Status;
  CONST UINT8    *Guid;
  CHAR8          *Text;
  CHAR8          ValueBuffer[MAXIMUM_VALUE_CHARACTERS];
  CHAR8          CharacterBuffer[4];

  OriginalBuffer = Buffer;
  EndBuffer      = Buffer + BufferSize - 1;
  Format         = FormatString;

  for (FormatCharacter = (UINT8)*Format;
       (FormatCharacter != '\0') && (Buffer < EndBuffer);
       FormatCharacter = (UINT8)*Format)
  {
    Flags     = 0;
    Width     = 0;
    Precision = 1;
    Prefix    = 0;
    Comma     = FALSE;
    ZeroPad   = FALSE;
    Count     = 0;
    Digits    = 0;

    //
    // A plain character, or the type of a conversion that prints its own
    // character, goes out through this two-byte string.
    //
    CharacterBuffer[0] = (CHAR8)FormatCharacter;
    CharacterBuffer[1] = '\0';
    CharacterBuffer[2] = '\0';
    CharacterBuffer[3] = '\0';
    ArgumentString     = CharacterBuffer;

    switch (FormatCharacter) {
      case '%':
        for (Done = FALSE; !Done; ) {
          Format++;
          FormatCharacter = (UINT8)*Format;
          switch (FormatCharacter) {
            case '.':
              Flags |= PRECISION;
              break;
            case '-':
              Flags |= LEFT_JUSTIFY;
              break;
            case '+':
              Flags |= PREFIX_SIGN;
              break;
            case ' ':
              Flags |= PREFIX_BLANK;
              break;
            case ',':
              Flags |= COMMA_TYPE;
              break;
            case 'L':
            case 'l':
              Flags |= LONG_TYPE;
              break;
            case '*':
              if ((Flags & PRECISION) == 0) {
                Flags |= PAD_TO_WIDTH;
                Width  = VA_ARG (Marker, UINTN);
              } else {
                Precision = VA_ARG (Marker, UINTN);
              }

              break;
            case '0':
              if ((Flags & PRECISION) == 0) {
                Flags |= PREFIX_ZERO;
              }

              //
              // The zero may also begin the number.
              //
              [[fallthrough]];
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
              for (Number = 0; (FormatCharacter >= '0') && (FormatCharacter <= '9'); ) {
                Number = (Number * 10) + (FormatCharacter - '0');
                Format++;
                FormatCharacter = (UINT8)*Format;
              }

              Format--;
              if ((Flags & PRECISION) == 0) {
                Flags |= PAD_TO_WIDTH;
                Width  = Number;
              } else {
                Precision = Number;
              }

              break;
            case '\0':
              //
              // The format ends inside the conversion: print nothing for it.
              //
              Format--;
              Precision = 0;
              Done      = TRUE;
              break;
            default:
              Done = TRUE;
              break;
          }
        }

        CharacterBuffer[0] = (CHAR8)FormatCharacter;
        switch (FormatCharacter) {
          case 'p':
            //
            // Space, '+', '0' and 'l' mean nothing to a pointer.
            //
            Flags &= ~(UINTN)(PREFIX_BLANK | PREFIX_SIGN | PREFIX_ZERO | LONG_TYPE);
            Flags |= LONG_TYPE;

            [[fallthrough]];
          case 'X':
            Flags |= PREFIX_ZERO;

            [[fallthrough]];
          case 'x':
            Flags |= RADIX_HEX;

            [[fallthrough]];
          case 'u':
            if ((Flags & RADIX_HEX) == 0) {
              Flags &= ~(UINTN)PREFIX_SIGN;
              Flags |= UNSIGNED_TYPE;
            }

            [[fallthrough]];
          case 'd':
          case 'i':
            //
            // Without 'l', the argument is an int, as a C caller passes it.
            //
            if ((Flags & LONG_TYPE) == 0) {
              Value = VA_ARG (Marker, int);
            } else {
              Value = VA_ARG (Marker, INT64);
            }

            if ((Flags & PREFIX_BLANK) != 0) {
              Prefix = ' ';
            }

            if ((Flags & PREFIX_SIGN) != 0) {
              Prefix = '+';
            }

            if ((Flags & COMMA_TYPE) != 0) {
              Comma = TRUE;
            }

            if ((Flags & RADIX_HEX) == 0) {
              Radix = 10;
              if (Comma) {
                Flags    &= ~(UINTN)PREFIX_ZERO;
                Precision = 1;
              }

              if ((Value < 0) && ((Flags & UNSIGNED_TYPE) == 0)) {
                Flags    |= PREFIX_SIGN;
                Prefix    = '-';
                Magnitude = (UINT64)0 - (UINT64)Value;
              } else if (((Flags & UNSIGNED_TYPE) != 0) && ((Flags & LONG_TYPE) == 0)) {
                Magnitude = (UINT32)Value;
              } else {
                Magnitude = (UINT64)Value;
              }
            } else {
              Radix = 16;
              Comma = FALSE;
              if (((Flags & LONG_TYPE) == 0) && (Value < 0)) {
                Magnitude = (UINT32)Value;
              } else {
                Magnitude = (UINT64)Value;
              }
            }

            Count = (UINTN)(PrintLibValueToReversedString (ValueBuffer, Magnitude, Radix) - ValueBuffer);
            if ((Magnitude == 0) && (Precision == 0)) {
              Count = 0;
            }

            ArgumentString = ValueBuffer + Count;

            Digits = Count % 3;
            if (Digits != 0) {
              Digits = 3 - Digits;
            }

            if (Comma && (Count != 0)) {
              Count += ((Count - 1) / 3);
            }

            if (Prefix != 0) {
              Count++;
              Precision++;
            }

            Flags  |= ARGUMENT_REVERSED;
            ZeroPad = TRUE;
            if ((Flags & (PREFIX_ZERO | LEFT_JUSTIFY | PAD_TO_WIDTH | PRECISION)) == (PREFIX_ZERO | PAD_TO_WIDTH)) {
              Precision = Width;
            }

            break;

          case 's':
          case 'S':
            Flags |= ARGUMENT_UNICODE;

            [[fallthrough]];
          case 'a':
            ArgumentString = VA_ARG (Marker, CONST CHAR8 *);
            if (ArgumentString == NULL) {
              Flags         &= ~(UINTN)ARGUMENT_UNICODE;
              ArgumentString = "<null string>";
            }

            //
            // A string prints whole unless a precision limits it.
            //
            if ((Flags & PRECISION) == 0) {
              Precision = 0;
            }

            break;

          case 'c':
            Number             = VA_ARG (Marker, UINTN) & 0xFFFF;
            CharacterBuffer[0] = (CHAR8)(Number & 0xFF);
            CharacterBuffer[1] = (CHAR8)(Number >> 8);
            Flags             |= ARGUMENT_UNICODE;
            break;

          case 'g':
            Guid = VA_ARG (Marker, CONST UINT8 *);
            if (Guid == NULL) {
              ArgumentString = "<null guid>";
            } else {
              //
              // Data1, Data2 and Data3 are little endian; Data4 is bytes.
              //
              Text = PrintLibHex (ValueBuffer, (UINT32)Guid[0] | ((UINT32)Guid[1] << 8) | ((UINT32)Guid[2] << 16) | ((UINT32)Guid[3] << 24), 8);
              *Text++ = '-';
              Text    = PrintLibHex (Text, (UINT32)Guid[4] | ((UINT32)Guid[5] << 8), 4);
              *Text++ = '-';
              Text    = PrintLibHex (Text, (UINT32)Guid[6] | ((UINT32)Guid[7] << 8), 4);
              *Text++ = '-';
              for (Index = 8; Index < 16; Index++) {
                if (Index == 10) {
                  *Text++ = '-';
                }

                Text = PrintLibHex (Text, Guid[Index], 2);
              }

              *Text          = '\0';
              ArgumentString = ValueBuffer;
            }

            break;

          case 'r':
            Status         = VA_ARG (Marker, RETURN_STATUS);
            ArgumentString = EfiStatusName (Status);
            if (ArgumentString == NULL) {
              //
              // A status with no name prints as "%08X" would: %X without the
              // l flag takes 32 bits, so the low 32 bits in eight digits.
              //
              *PrintLibHex (ValueBuffer, (UINT32)Status, 8) = '\0';
              ArgumentString                        = ValueBuffer;
            }

            break;

          default:
            //
            // '%' and unknown types print their own character.
            //
            Flags |= ARGUMENT_UNICODE;
            break;
        }

        break;

      default:
        Flags |= ARGUMENT_UNICODE;
        break;
    }

    //
    // Count the characters of a forward argument, up to the precision if one
    // was given. Reversed digits were counted as they were made.
    //
    Step = ((Flags & ARGUMENT_UNICODE) != 0) ? 2 : 1;
    if ((Flags & ARGUMENT_REVERSED) != 0) {
      Step = -1;
    } else {
      for (Count = 0; ((Flags & PRECISION) == 0) || (Count < Precision); Count++) {
        if (PrintLibArgumentCharacter (ArgumentString + Count * Step, Step) == 0) {
          break;
        }
      }
    }

    if (Precision < Count) {
      Precision = Count;
    }

    //
    // Padding before the field, the sign, then zeros or blanks up to the
    // precision.
    //
    if (((Flags & (PAD_TO_WIDTH | LEFT_JUSTIFY)) == PAD_TO_WIDTH) && (Width > Precision)) {
      Buffer = PrintLibFillBuffer (Buffer, EndBuffer, Width - Precision, ' ');
    }

    if (ZeroPad) {
      if (Prefix != 0) {
        Buffer = PrintLibFillBuffer (Buffer, EndBuffer, 1, (UINT8)Prefix);
      }

      Buffer = PrintLibFillBuffer (Buffer, EndBuffer, Precision - Count, '0');
    } else {
      Buffer = PrintLibFillBuffer (Buffer, EndBuffer, Precision - Count, ' ');
      if (Prefix != 0) {
        Buffer = PrintLibFillBuffer (Buffer, EndBuffer, 1, (UINT8)Prefix);
      }
    }

    //
    // The characters themselves; the sign, if any, was counted in Count.
    //
    Index = (Prefix != 0) ? 1 : 0;
    while ((Index < Count) && (Buffer < EndBuffer)) {
      Number = PrintLibArgumentCharacter (ArgumentString, Step);
      if (Number == 0) {
        break;
      }

      Buffer          = PrintLibFillBuffer (Buffer, EndBuffer, 1, Number);
      ArgumentString += Step;
      Index++;
      if (Comma) {
        Digits++;
        if (Digits == 3) {
          Digits = 0;
          Index++;
          if (Index < Count) {
            Buffer = PrintLibFillBuffer (Buffer, EndBuffer, 1, ',');
          }
        }
      }
    }

    if (((Flags & (PAD_TO_WIDTH | LEFT_JUSTIFY)) == (PAD_TO_WIDTH | LEFT_JUSTIFY)) && (Width > Precision)) {
      Buffer = PrintLibFillBuffer (Buffer, EndBuffer, Width - Precision, ' ');
    }

    Format++;
  }

  *Buffer = '\0';
  return (UINTN)(Buffer - OriginalBuffer);
}
