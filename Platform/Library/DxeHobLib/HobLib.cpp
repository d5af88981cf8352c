/** @file
  HOB list access, bound from the configuration table at load.
**/
#include <PiSmm.h>
#include <Guid/HobList.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

VOID  *mHobList;

extern "C" {

/**
  The library's constructor: finds the HOB list in the configuration table.

  @param[in] ImageHandle  Ignored.
  @param[in] SystemTable  Ignored.

  @retval EFI_SUCCESS    The list is bound.
  @retval EFI_NOT_FOUND  No HOB list in the configuration table.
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

VOID *
EFIAPI
GetHobList (
  VOID
  )
{
  ASSERT (mHobList != NULL);
  return mHobList;
}

VOID *
EFIAPI
GetNextHob (
  IN UINT16      Type,
  IN CONST VOID  *HobStart
  )
{
  CONST UINT8  *Hob;

  Hob = (CONST UINT8 *)HobStart;
  if (Hob == NULL) {
    return NULL;
  }

  while (((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    if (((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobType == Type) {
      return (VOID *)Hob;
    }

    //
    // A zero length would never advance: the list is malformed, stop here.
    //
    if (((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength == 0) {
      return NULL;
    }

    Hob += ((CONST EFI_HOB_GENERIC_HEADER *)Hob)->HobLength;
  }

  return NULL;
}

VOID *
EFIAPI
GetFirstHob (
  IN UINT16  Type
  )
{
  return GetNextHob (Type, mHobList);
}

}
