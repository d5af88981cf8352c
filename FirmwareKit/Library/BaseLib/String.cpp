/** @file
  String lengths and GUID comparison. The module builds with no limit on
  string lengths, so only the terminator ends a count.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

extern "C" {

/**
  Counts the characters of an ASCII string.

  @param[in] String  A NUL-terminated ASCII string.

  @return The number of characters before the terminator; 0 for a NULL String.
**/
UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8  *String
  )
{
  UINTN  Length;

  ASSERT (String != NULL);
  if (String == NULL) {
    return 0;
  }

  for (Length = 0; String[Length] != '\0'; Length++) {
  }

  return Length;
}

/**
  Counts the characters of an ASCII string, reading at most MaxSize of them.

  @param[in] String   The string; need not be terminated within MaxSize.
  @param[in] MaxSize  The most characters to read.

  @return The number of characters before the terminator; MaxSize when none
          lies in the first MaxSize characters; 0 for a NULL String or a
          MaxSize of 0.
**/
UINTN
EFIAPI
AsciiStrnLenS (
  IN CONST CHAR8  *String,
  IN UINTN        MaxSize
  )
{
  UINTN  Length;

  if ((String == NULL) || (MaxSize == 0)) {
    return 0;
  }

  for (Length = 0; (Length < MaxSize) && (String[Length] != '\0'); Length++) {
  }

  return Length;
}

/**
  Counts the characters of a UCS-2 string.

  @param[in] String  A NUL-terminated, 2-byte aligned UCS-2 string.

  @return The number of characters before the terminator; 0 for a NULL String.
**/
UINTN
EFIAPI
StrLen (
  IN CONST CHAR16  *String
  )
{
  UINTN  Length;

  ASSERT (String != NULL);
  ASSERT (((UINTN)String & 1) == 0);
  if (String == NULL) {
    return 0;
  }

  for (Length = 0; String[Length] != 0; Length++) {
  }

  return Length;
}

/**
  Compares two GUIDs byte by byte, so neither needs any alignment.

  @param[in] Guid1  A GUID.
  @param[in] Guid2  A GUID.

  @retval TRUE   The 16 bytes are equal.
  @retval FALSE  They differ.
**/
BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  )
{
  CONST UINT8  *Left;
  CONST UINT8  *Right;
  UINTN        Index;

  ASSERT (Guid1 != NULL);
  ASSERT (Guid2 != NULL);
  if ((Guid1 == NULL) || (Guid2 == NULL)) {
    return (BOOLEAN)(Guid1 == Guid2);
  }

  Left  = (CONST UINT8 *)Guid1;
  Right = (CONST UINT8 *)Guid2;
  for (Index = 0; Index < sizeof (GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

}
