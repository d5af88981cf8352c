/** @file
  Module entry of a DXE-phase driver: the library constructors, the driver
  entry under SetJump so that ExitDriver can end it from any depth, and the
  library destructors when the load status is an error. No firmware revision
  is required and no unload handler is installed, so the image stays for the
  life of the system.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiDriverEntryPointInternal.h>

//
// Set while the driver entry runs: only then is there a context to jump to.
//
STATIC BASE_LIBRARY_JUMP_BUFFER  mJumpContext;
STATIC BOOLEAN                   mInDriverEntry;
STATIC EFI_STATUS                mDriverEntryPointStatus;

extern "C" {

/**
  Calls Entry under SetJump, so that ExitDriver can return from anywhere
  inside it, and keeps its status as the load status.

  @param[in] Entry        The driver entry.
  @param[in] ImageHandle  The image handle passed on to Entry.
  @param[in] SystemTable  The system table passed on to Entry.

  @retval EFI_INVALID_PARAMETER  Entry is NULL; asserted.
  @return The load status: Entry's status, or the one given to ExitDriver.
**/
EFI_STATUS
EFIAPI
UefiDriverEntryPointRunUnderJump (
  IN EFI_IMAGE_ENTRY_POINT  Entry,
  IN EFI_HANDLE             ImageHandle,
  IN EFI_SYSTEM_TABLE       *SystemTable
  )
{
  ASSERT (Entry != NULL);
  if (Entry == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  mDriverEntryPointStatus = EFI_LOAD_ERROR;
  if (SetJump (&mJumpContext) == 0) {
    mInDriverEntry = TRUE;
    ExitDriver (Entry (ImageHandle, SystemTable));
    ASSERT (FALSE);
  }

  mInDriverEntry = FALSE;
  return mDriverEntryPointStatus;
}

/**
  Makes Status the load status. Inside the driver entry it does not return:
  the module entry goes on as if the driver entry had returned Status.
  Anywhere else it only records Status.

  @param[in] Status  The load status.
**/
VOID
EFIAPI
ExitDriver (
  IN EFI_STATUS  Status
  )
{
  mDriverEntryPointStatus = Status;
  if (mInDriverEntry) {
    LongJump (&mJumpContext, (UINTN)-1);
  }
}

/**
  The image's entry point.

  @param[in] ImageHandle  The image handle.
  @param[in] SystemTable  The UEFI system table.

  @return The driver entry's status, which is the load status.
**/
EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  ProcessLibraryConstructorList (ImageHandle, SystemTable);
  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }

  return Status;
}

}
