/** @file
  Pool allocation for SMM drivers: SMM pool of type EfiRuntimeServicesData.
  FreePool returns a buffer inside SMRAM to the SMM pool and any other to the
  boot-services pool.
**/
#ifndef MEMORY_ALLOCATION_LIB_H_
#define MEMORY_ALLOCATION_LIB_H_

#include <Uefi.h>

extern "C" {

VOID *
EFIAPI
AllocatePool (
  IN UINTN  AllocationSize
  );

VOID *
EFIAPI
AllocateZeroPool (
  IN UINTN  AllocationSize
  );

VOID *
EFIAPI
AllocateCopyPool (
  IN UINTN       AllocationSize,
  IN CONST VOID  *Buffer
  );

VOID
EFIAPI
FreePool (
  IN VOID  *Buffer
  );

}

#endif
