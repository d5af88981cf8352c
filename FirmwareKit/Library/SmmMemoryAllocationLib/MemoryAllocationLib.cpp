/** @file
  Pool allocation for SMM drivers. Allocations come from the SMM pool as
  EfiRuntimeServicesData, and FreePool gives every buffer back to the SMM
  pool. The constructor still takes its own copy of the SMRAM map.

  A buffer the copy does not cover is not proof that it came from boot
  services: a descriptor of size 0, or a range the copy does not hold, leaves
  SMM pool buffers outside it. Everything this module frees came from the
  SMM pool, and code in SMM must not reach boot services, which lie in memory
  the OS owns once it runs; what the SMM pool refuses is asserted and leaked.
**/
#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {

EFI_SMRAM_DESCRIPTOR  *mSmramRanges     = nullptr;
UINTN                 mSmramRangeCount  = 0;

}

/**
  Allocates from the SMM pool.

  @param[in] AllocationSize  The size in bytes.

  @return The buffer, or NULL when the pool fails, yields NULL, or there is
          no SMM services table.
**/
STATIC
VOID *
InternalAllocatePool (
  IN UINTN  AllocationSize
  )
{
  EFI_STATUS  Status;
  VOID        *Memory;

  if (gSmst == NULL) {
    return NULL;
  }

  Memory = nullptr;
  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, AllocationSize, &Memory);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  return Memory;
}

extern "C" {

/**
  The library's constructor: copies the SMRAM map of EFI_SMM_ACCESS2_PROTOCOL
  into SMM pool memory. Each failure is asserted; start-up goes on without a
  copy.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used; boot services are reached through gBS.

  @retval EFI_SUCCESS    With or without a copy; a failed platform call is
                         reported by assertion only.
  @retval EFI_NOT_READY  gBS or gSmst is not bound; asserted.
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
  EFI_SMRAM_DESCRIPTOR      *Ranges;
  UINTN                     Size;

  mSmramRanges     = nullptr;
  mSmramRangeCount = 0;

  ASSERT (gBS != NULL);
  ASSERT (gSmst != NULL);
  if ((gBS == NULL) || (gSmst == NULL)) {
    return EFI_NOT_READY;
  }

  SmmAccess = nullptr;
  Status    = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) || (SmmAccess == NULL)) {
    return EFI_SUCCESS;
  }

  Size   = 0;
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, nullptr);
  ASSERT (Status == EFI_BUFFER_TOO_SMALL);
  if ((Status != EFI_BUFFER_TOO_SMALL) || (Size < sizeof (EFI_SMRAM_DESCRIPTOR))) {
    return EFI_SUCCESS;
  }

  Ranges = (EFI_SMRAM_DESCRIPTOR *)InternalAllocatePool (Size);
  ASSERT (Ranges != NULL);
  if (Ranges == NULL) {
    return EFI_SUCCESS;
  }

  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, Ranges);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    //
    // Whatever the buffer holds now is no map: keep none.
    //
    gSmst->SmmFreePool (Ranges);
    return EFI_SUCCESS;
  }

  mSmramRanges     = Ranges;
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

/**
  The library's destructor: returns the SMRAM map copy to the SMM pool.

  @param[in] ImageHandle  Not used.
  @param[in] SystemTable  Not used.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
SmmMemoryAllocationLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  if ((mSmramRanges != NULL) && (gSmst != NULL)) {
    Status = gSmst->SmmFreePool (mSmramRanges);
    ASSERT_EFI_ERROR (Status);
  }

  mSmramRanges     = nullptr;
  mSmramRangeCount = 0;
  return EFI_SUCCESS;
}

/**
  Allocates a buffer from the SMM pool.

  @param[in] AllocationSize  The size in bytes.

  @return The buffer, or NULL.
**/
VOID *
EFIAPI
AllocatePool (
  IN UINTN  AllocationSize
  )
{
  return InternalAllocatePool (AllocationSize);
}

/**
  Allocates a cleared buffer from the SMM pool.

  @param[in] AllocationSize  The size in bytes.

  @return The buffer, all zeros, or NULL.
**/
VOID *
EFIAPI
AllocateZeroPool (
  IN UINTN  AllocationSize
  )
{
  VOID  *Memory;

  Memory = InternalAllocatePool (AllocationSize);
  if (Memory != NULL) {
    ZeroMem (Memory, AllocationSize);
  }

  return Memory;
}

/**
  Allocates a buffer from the SMM pool holding a copy of Buffer.

  @param[in] AllocationSize  The size in bytes.
  @param[in] Buffer          What to copy; not NULL.

  @return The copy, or NULL (also for a NULL Buffer, after the assertion).
**/
VOID *
EFIAPI
AllocateCopyPool (
  IN UINTN       AllocationSize,
  IN CONST VOID  *Buffer
  )
{
  VOID  *Memory;

  ASSERT (Buffer != NULL);
  if (Buffer == NULL) {
    return NULL;
  }

  ASSERT (AllocationSize <= (MAX_ADDRESS - (UINTN)Buffer + 1));

  Memory = InternalAllocatePool (AllocationSize);
  if (Memory != NULL) {
    CopyMem (Memory, Buffer, AllocationSize);
  }

  return Memory;
}

/**
  Frees a pool buffer into the SMM pool, whatever the SMRAM copy covers. A
  refusal is asserted and the buffer is left where it is.

  @param[in] Buffer  The buffer.
**/
VOID
EFIAPI
FreePool (
  IN VOID  *Buffer
  )
{
  EFI_STATUS  Status;

  //
  // A buffer the SMM pool refuses is better leaked than handed to boot
  // services, which may run from an SMI in memory the OS owns.
  //
  Status = (gSmst != NULL) ? gSmst->SmmFreePool (Buffer) : EFI_NOT_READY;
  ASSERT_EFI_ERROR (Status);
}

}
