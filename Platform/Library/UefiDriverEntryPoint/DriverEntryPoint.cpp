/** @file
  Module entry of a driver: library constructors, the driver entry under
  SetJump, and the library destructors when the entry fails.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiDriverEntryPointInternal.h>

STATIC BASE_LIBRARY_JUMP_BUFFER  mJumpContext;
STATIC EFI_STATUS                mDriverEntryPointStatus;
STATIC BOOLEAN                   mInDriverEntry;

extern "C" {

EFI_STATUS
EFIAPI
UefiDriverEntryPointRunUnderJump (
  IN EFI_IMAGE_ENTRY_POINT  Entry,
  IN EFI_HANDLE             ImageHandle,
  IN EFI_SYSTEM_TABLE       *SystemTable
  )
{
  mDriverEntryPointStatus = EFI_LOAD_ERROR;
  mInDriverEntry          = TRUE;
  if (SetJump (&mJumpContext) == 0) {
    ExitDriver (Entry (ImageHandle, SystemTable));
  }

  mInDriverEntry = FALSE;
  return mDriverEntryPointStatus;
}

/**
  Makes Status the load status and returns to the module entry.

  @param[in] Status  The load status; an error replaces an earlier success,
                     and a success does not replace an earlier error.
**/
VOID
EFIAPI
ExitDriver (
  IN EFI_STATUS  Status
  )
{
  if (!EFI_ERROR (Status) || EFI_ERROR (mDriverEntryPointStatus)) {
    mDriverEntryPointStatus = Status;
  }

  if (mInDriverEntry) {
    LongJump (&mJumpContext, (UINTN)-1);
  }
}

/**
  The image's entry: no firmware-revision check and no unload handler, so the
  image stays for the life of the system.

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
