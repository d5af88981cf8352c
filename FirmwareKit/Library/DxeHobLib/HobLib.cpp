/** @file
  HOB list access for a DXE-phase module: the list is found once, in the
  configuration table under gEfiHobListGuid, by the library's constructor.

  A HOB shorter than its own header would stop the walk from advancing, so
  such a list counts as ending there.
**/
#include <PiSmm.h>
#include <Guid/HobList.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

extern "C" {

VOID  *mHobList = nullptr;

/**
  The library's constructor: binds mHobList from the configuration table.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used; the table is reached through gST.

  @retval EFI_SUCCESS    The HOB list is bound.
  @retval EFI_NOT_FOUND  The configuration table holds no HOB list; asserted.
**/
EFI_STATUS
EFIAPI
HobLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  Status = EfiGetSystemConfigurationTable (&gEfiHobListGuid, &mHobList);
  ASSERT_EFI_ERROR (Status);
  ASSERT (mHobList != NULL);
  return Status;
}

/**
  Returns the start of the HOB list.

  @return The first HOB, or NULL if the constructor found none.
**/
VOID *
EFIAPI
GetHobList (
  VOID
  )
{
  ASSERT (mHobList != NULL);
  return mHobList;
}

/**
  Finds the first HOB of a type at or after HobStart.

  @param[in] Type      The HOB type.
  @param[in] HobStart  A HOB of the list.

  @return That HOB, or NULL when the list ends first, is malformed there, or
          HobStart is NULL.
**/
VOID *
EFIAPI
GetNextHob (
  IN UINT16      Type,
  IN CONST VOID  *HobStart
  )
{
  CONST UINT8                   *Raw;
  CONST EFI_HOB_GENERIC_HEADER  *Header;

  ASSERT (HobStart != NULL);
  for (Raw = (CONST UINT8 *)HobStart; Raw != NULL; Raw += Header->HobLength) {
    Header = (CONST EFI_HOB_GENERIC_HEADER *)Raw;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }

    if (Header->HobLength < sizeof (EFI_HOB_GENERIC_HEADER)) {
      //
      // Advancing by less than a header would loop or land inside this HOB.
      //
      break;
    }

    if (Header->HobType == Type) {
      return (VOID *)Raw;
    }
  }

  return NULL;
}

/**
  Finds the first HOB of a type in the list.

  @param[in] Type  The HOB type.

  @return That HOB, or NULL.
**/
VOID *
EFIAPI
GetFirstHob (
  IN UINT16  Type
  )
{
  VOID  *HobList;

  HobList = GetHobList ();
  if (HobList == NULL) {
    return NULL;
  }

  return GetNextHob (Type, HobList);
}

}
