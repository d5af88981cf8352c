/** @file
  What the firmware kit's build would generate for this module: its name, the
  GUIDs it uses, and the start-up lists in the order the module description
  gives. Written by hand here, so the order is reviewed like code.
**/
#include "ZuldMovraSmm.h"

#include <Guid/DxeServices.h>
#include <Guid/HobList.h>
#include <Guid/MemoryAttributesTable.h>
#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiDriverEntryPointInternal.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmEndOfDxe.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/ZuldSmmExternalPointerChecker.h>

GLOBAL_REMOVE_IF_UNREFERENCED CONST CHAR8   *gEfiCallerBaseName  = "ZuldMovraSmm";
CONST UINT32                                _gUefiDriverRevision = 0x00000000U;

EFI_GUID  gMovraSmmServiceProtocolGuid                = MOVRA_SMM_SERVICE_PROTOCOL_GUID;
EFI_GUID  gMovraSmmOperationProtocolGuid              = MOVRA_SMM_OPERATION_PROTOCOL_GUID;
EFI_GUID  gZuldSmmExternalPointerCheckerProtocolGuid  = ZULD_SMM_EXTERNAL_POINTER_CHECKER_PROTOCOL_GUID;
EFI_GUID  gEfiSmmBase2ProtocolGuid                    = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmAccess2ProtocolGuid                  = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmSwDispatch2ProtocolGuid              = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
EFI_GUID  gEfiSmmCpuProtocolGuid                      = EFI_SMM_CPU_PROTOCOL_GUID;
EFI_GUID  gEfiSmmVariableProtocolGuid                 = EFI_SMM_VARIABLE_PROTOCOL_GUID;
EFI_GUID  gEfiSmmEndOfDxeProtocolGuid                 = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
EFI_GUID  gEfiSmmReadyToLockProtocolGuid              = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
EFI_GUID  gEfiHobListGuid                             = HOB_LIST_GUID;
EFI_GUID  gEfiDxeServicesTableGuid                    = DXE_SERVICES_TABLE_GUID;
EFI_GUID  gEfiMemoryAttributesTableGuid               = EFI_MEMORY_ATTRIBUTES_TABLE_GUID;

#define LIBRARY_CONSTRUCTOR_COUNT  9

extern "C" {

// Declared by hand because the library headers need not declare their constructors. C linkage
// keeps the names unmangled, so each must match its library's definition exactly; a misspelt one
// shows up only at link time. This one takes no arguments, unlike the rest.
RETURN_STATUS EFIAPI BaseDebugLibSerialPortConstructor (VOID);
EFI_STATUS EFIAPI    UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    SmmServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    SmmMemoryAllocationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    HobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    DxeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    ZuldSmmExternalPointerCheckerLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    SmmMemLibInternalInitialize (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI    SmmMemLibInternalRelease (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI    SmmMemoryAllocationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

//
// Each library constructor called, by address, and its status, in start-up
// order, kept for whoever examines the loaded image: an assertion that
// returns leaves no other trace of which constructor failed.
//
UINTN       mLibraryConstructor[LIBRARY_CONSTRUCTOR_COUNT];
EFI_STATUS  mLibraryConstructorStatus[LIBRARY_CONSTRUCTOR_COUNT];
UINTN       mLibraryConstructorStatusCount;

STATIC
VOID
RecordConstructorStatus (
  IN UINTN       Constructor,
  IN EFI_STATUS  Status
  )
{
  if (mLibraryConstructorStatusCount < LIBRARY_CONSTRUCTOR_COUNT) {
    mLibraryConstructor[mLibraryConstructorStatusCount]       = Constructor;
    mLibraryConstructorStatus[mLibraryConstructorStatusCount] = Status;
    mLibraryConstructorStatusCount++;
  }
}

VOID
EFIAPI
ProcessLibraryConstructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  mLibraryConstructorStatusCount = 0;

  //
  // The console first, so every later step can print.
  //
  Status = BaseDebugLibSerialPortConstructor ();
  RecordConstructorStatus ((UINTN)BaseDebugLibSerialPortConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  Status = UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)UefiBootServicesTableLibConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  Status = SmmServicesTableLibConstructor (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)SmmServicesTableLibConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  Status = SmmMemoryAllocationLibConstructor (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)SmmMemoryAllocationLibConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  Status = UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)UefiRuntimeServicesTableLibConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  Status = HobLibConstructor (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)HobLibConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  Status = DxeServicesTableLibConstructor (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)DxeServicesTableLibConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  Status = ZuldSmmExternalPointerCheckerLibConstructor (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)ZuldSmmExternalPointerCheckerLibConstructor, Status);
  ASSERT_EFI_ERROR (Status);

  //
  // Last, so that gBS, gSmst, gDS, the HOB list and the pool are bound.
  //
  Status = SmmMemLibInternalInitialize (ImageHandle, SystemTable);
  RecordConstructorStatus ((UINTN)SmmMemLibInternalInitialize, Status);
  ASSERT_EFI_ERROR (Status);
}

// Undoes the constructors in reverse order. Only two of the nine have a destructor, so a library
// that gains one must be added here by hand, at its mirrored place.
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  // Goes first, while the pool library it was set up after is still in working order.
  Status = SmmMemLibInternalRelease (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);

  Status = SmmMemoryAllocationLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // The driver's own entry point is passed as a function pointer, and the status that comes back
  // is returned to the caller unchanged.
  return UefiDriverEntryPointRunUnderJump (ZuldMovraSmmEntryPoint, ImageHandle, SystemTable);
}

}
