/** @file
  The part of the driver entry mechanics that a module's AutoGen calls.
**/
#ifndef UEFI_DRIVER_ENTRY_POINT_INTERNAL_H_
#define UEFI_DRIVER_ENTRY_POINT_INTERNAL_H_

#include <Uefi.h>

extern "C" {

/**
  Calls Entry under SetJump, so that ExitDriver can return from anywhere
  inside it, and keeps its status as the load status.

  @param[in] Entry        The driver entry.
  @param[in] ImageHandle  The image handle passed on to Entry.
  @param[in] SystemTable  The system table passed on to Entry.

  @return The load status: Entry's status, or the one given to ExitDriver.
**/
EFI_STATUS
EFIAPI
UefiDriverEntryPointRunUnderJump (
  IN EFI_IMAGE_ENTRY_POINT  Entry,
  IN EFI_HANDLE             ImageHandle,
  IN EFI_SYSTEM_TABLE       *SystemTable
  );

}

#endif
