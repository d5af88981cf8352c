/** @file
  Pool allocation for SMM drivers. Allocations come from the SMM pool as
  EfiRuntimeServicesData. FreePool decides by this library's own copy of the
  SMRAM map: a buffer inside SMRAM goes back to the SMM pool, any other to
  the boot-services pool.
**/
#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

STATIC EFI_SMRAM_DESCRIPTOR  *mSmramRanges;
STATIC UINTN                 mSmramRangeCount;

/**
  Tells whether Buffer lies in one of the copied SMRAM ranges.
**/
STATIC
BOOLEAN
BufferInSmram (
  IN CONST VOID  *Buffer
  )
{
  UINTN                 Index;
  EFI_PHYSICAL_ADDRESS  Address;

  Address = (EFI_PHYSICAL_ADDRESS)(UINTN)Buffer;
  for (Index = 0; Index < mSmramRangeCount; Index++) {
    if ((mSmramRanges[Index].CpuStart <= Address) &&
        (Address - mSmramRanges[Index].CpuStart < mSmramRanges[Index].PhysicalSize))
    {
      return TRUE;
    }
  }

  return FALSE;
}

extern "C" {

/**
  The library's constructor: takes its own copy of the SMRAM map.

  @param[in] ImageHandle  Ignored.
  @param[in] SystemTable  Ignored.

  @retval EFI_SUCCESS  The map is copied.
  @retval other        The access protocol, GetCapabilities or the allocation
                       failed; FreePool then treats every buffer as outside SMRAM.
**/
EFI_STATUS
EFIAPI
SmmMemoryAllocationLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                Status;
  EFI_SMM_ACCESS2_PROTOCOL  *SmmAccess;
  UINTN                     Size;
  EFI_SMRAM_DESCRIPTOR      *Ranges;

  SmmAccess = nullptr;
  Status    = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) || (SmmAccess == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  Size   = 0;
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, nullptr);
  ASSERT (Status == EFI_BUFFER_TOO_SMALL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  Ranges = nullptr;
  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, Size, (VOID **)&Ranges);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) || (Ranges == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_OUT_OF_RESOURCES;
  }

  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, Ranges);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    gSmst->SmmFreePool (Ranges);
    return Status;
  }

  mSmramRanges     = Ranges;
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

/**
  The library's destructor: releases the SMRAM map copy.

  @param[in] ImageHandle  Ignored.
  @param[in] SystemTable  Ignored.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
SmmMemoryAllocationLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (mSmramRanges != NULL) {
    gSmst->SmmFreePool (mSmramRanges);
  }

  mSmramRanges     = nullptr;
  mSmramRangeCount = 0;
  return EFI_SUCCESS;
}

VOID *
EFIAPI
AllocatePool (
  IN UINTN  AllocationSize
  )
{
  EFI_STATUS  Status;
  VOID        *Buffer;

  Buffer = NULL;
  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, AllocationSize, &Buffer);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  return Buffer;
}

VOID *
EFIAPI
AllocateZeroPool (
  IN UINTN  AllocationSize
  )
{
  VOID  *Buffer;

  Buffer = AllocatePool (AllocationSize);
  if (Buffer != NULL) {
    ZeroMem (Buffer, AllocationSize);
  }

  return Buffer;
}

VOID *
EFIAPI
AllocateCopyPool (
  IN UINTN       AllocationSize,
  IN CONST VOID  *Buffer
  )
{
  VOID  *Memory;

  ASSERT (Buffer != NULL);
  Memory = AllocatePool (AllocationSize);
  if ((Memory != NULL) && (Buffer != NULL)) {
    CopyMem (Memory, Buffer, AllocationSize);
  }

  return Memory;
}

VOID
EFIAPI
FreePool (
  IN VOID  *Buffer
  )
{
  EFI_STATUS  Status;

  if (BufferInSmram (Buffer)) {
    Status = gSmst->SmmFreePool (Buffer);
  } else {
    Status = gBS->FreePool (Buffer);
  }

  ASSERT_EFI_ERROR (Status);
}

}
