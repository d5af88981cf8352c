/** @file
  State and internal functions of the buffer-validation library, visible to
  the module's own tests.
**/
#ifndef SMM_MEM_LIB_INTERNAL_H_
#define SMM_MEM_LIB_INTERNAL_H_

#include <PiSmm.h>
#include <Guid/MemoryAttributesTable.h>

extern "C" {

extern EFI_PHYSICAL_ADDRESS             mSmmMemLibInternalMaximumSupportAddress;
extern EFI_SMRAM_DESCRIPTOR             *mSmmMemLibInternalSmramRanges;
extern UINTN                            mSmmMemLibInternalSmramRangeCount;
extern BOOLEAN                          mSmmMemLibInternalSmramMapValid;
extern BOOLEAN                          mSmmMemLibReadyToLockSignaled;
extern VOID                             *mSmmMemLibEndOfDxeRegistration;
extern VOID                             *mSmmMemLibReadyToLockRegistration;
extern EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *mSmmMemLibGcdMemSpace;
extern UINTN                            mSmmMemLibGcdMemSpaceCount;
extern EFI_MEMORY_ATTRIBUTES_TABLE      *mSmmMemLibMemoryAttributesTable;
extern BOOLEAN                          mSmmMemLibReadyToLockRegistered;
//
// Why the late checks refuse every buffer, or NULL while all their inputs
// were taken.
//
extern CONST CHAR8                      *mSmmMemLibLateChecksIncomplete;
//
// End-of-DXE has taken its snapshots: until then the late checks refuse.
//
extern BOOLEAN                          mSmmMemLibEndOfDxeSnapshotTaken;

/**
  Sets mSmmMemLibInternalMaximumSupportAddress from the CPU HOB, or CPUID
  when there is none.
**/
VOID
SmmMemLibInternalComputeAddressLimit (
  VOID
  );

/**
  Copies the GCD descriptors of present, initialised, untested reserved memory
  into SMRAM.
**/
VOID
SmmMemLibInternalSnapshotUntestedMemory (
  VOID
  );

/**
  Copies the memory attributes table into SMRAM.
**/
VOID
SmmMemLibInternalCopyMemoryAttributesTable (
  VOID
  );

EFI_STATUS
EFIAPI
SmmMemLibInternalOnEndOfDxe (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  );

EFI_STATUS
EFIAPI
SmmMemLibInternalOnReadyToLock (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  );

EFI_STATUS
EFIAPI
SmmMemLibInternalInitialize (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

EFI_STATUS
EFIAPI
SmmMemLibInternalRelease (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

}

#endif
