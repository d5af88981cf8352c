/** @file
  Module entry: runs the constructors, the driver entry under SetJump, and the
  destructors when the entry fails. Each module provides the lists and the
  entry through its generated-style AutoGen file.
**/
#ifndef UEFI_DRIVER_ENTRY_POINT_H_
#define UEFI_DRIVER_ENTRY_POINT_H_

#include <Uefi.h>

extern "C" {

typedef
EFI_STATUS
(EFIAPI *LIBRARY_CONSTRUCTOR_FUNCTION)(
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

typedef LIBRARY_CONSTRUCTOR_FUNCTION LIBRARY_DESTRUCTOR_FUNCTION;

/**
  Provided by the module's AutoGen: runs the library constructors in order,
  asserting each status.
**/
VOID
EFIAPI
ProcessLibraryConstructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Provided by the module's AutoGen: runs the library destructors in order.
**/
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Provided by the module's AutoGen: calls the driver entry under SetJump.
**/
EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Stores Status as the load status and, when called from inside the driver
  entry, returns to the module entry at once.
**/
VOID
EFIAPI
ExitDriver (
  IN EFI_STATUS  Status
  );

EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

extern CONST UINT32  _gUefiDriverRevision;
extern CONST CHAR8   *gEfiCallerBaseName;

}

#endif
