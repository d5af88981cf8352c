/** @file
  Validation of buffers named from outside SMM.

  SmmIsBufferOutsideSmmValid is the one wall between a hostile caller and
  SMRAM, so it fails closed: without a usable SMRAM map it refuses every
  buffer, once the late checks apply it refuses every buffer if one of their
  inputs could not be taken or has not been taken yet, and no region end is allowed to wrap past the
  top of the address space and so stop refusing.
**/
#include "SmmMemLibInternal.h"

#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmEndOfDxe.h>
#include <Protocol/SmmReadyToLock.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#define SMM_MEM_LIB_DEFAULT_ADDRESS_BITS  36
#define SMM_MEM_LIB_MAX_ADDRESS_BITS      48

#define CPUID_EXTENDED_FUNCTION  0x80000000
#define CPUID_VIR_PHY_ADDRESS_SIZE  0x80000008

#define SMM_MEM_LIB_GCD_STATE_MASK     (EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED)
#define SMM_MEM_LIB_GCD_UNTESTED       (EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED)

EFI_PHYSICAL_ADDRESS             mSmmMemLibInternalMaximumSupportAddress;
EFI_SMRAM_DESCRIPTOR             *mSmmMemLibInternalSmramRanges;
UINTN                            mSmmMemLibInternalSmramRangeCount;
BOOLEAN                          mSmmMemLibInternalSmramMapValid;
BOOLEAN                          mSmmMemLibReadyToLockSignaled;
VOID                             *mSmmMemLibEndOfDxeRegistration;
VOID                             *mSmmMemLibReadyToLockRegistration;
EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *mSmmMemLibGcdMemSpace;
UINTN                            mSmmMemLibGcdMemSpaceCount;
EFI_MEMORY_ATTRIBUTES_TABLE      *mSmmMemLibMemoryAttributesTable;
BOOLEAN                          mSmmMemLibReadyToLockRegistered;
CONST CHAR8                      *mSmmMemLibLateChecksIncomplete;
BOOLEAN                          mSmmMemLibEndOfDxeSnapshotTaken;

/**
  Records that an input of the late checks was offered but could not be
  taken. The first reason is the one kept, and nothing clears it.

  @param[in] Reason  What is missing, as the refusal line names it.
**/
STATIC
VOID
SmmMemLibInternalLateCheckLost (
  IN CONST CHAR8  *Reason
  )
{
  if (mSmmMemLibLateChecksIncomplete == NULL) {
    mSmmMemLibLateChecksIncomplete = Reason;
  }
}

/**
  Refuses a buffer for a reason that holds for every buffer.

  @param[in] Reason  What is missing.
  @param[in] Buffer  Start of the buffer.
  @param[in] Length  Length of the buffer.

  @retval FALSE  Always.
**/
STATIC
BOOLEAN
SmmMemLibInternalRefuseAll (
  IN CONST CHAR8           *Reason,
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  DEBUG ((
    DEBUG_ERROR,
    "SmmIsBufferOutsideSmmValid: %a: Buffer (0x%lx) - Length (0x%lx) refused\n",
    Reason,
    Buffer,
    Length
    ));
  return FALSE;
}

/**
  Tells whether [Buffer, Buffer + Length) overlaps [Start, Start + Size).

  Both intervals are half-open. A region whose end would pass 2^64 reaches the
  top of the address space instead of wrapping to a small end. The buffer's
  own end cannot wrap: the address-limit test has bounded it first.

  @param[in] Buffer  Start of the buffer.
  @param[in] Length  Length of the buffer.
  @param[in] Start   Start of the region.
  @param[in] Size    Size of the region.

  @retval TRUE   They overlap.
  @retval FALSE  They do not.
**/
STATIC
BOOLEAN
SmmMemLibInternalOverlaps (
  IN UINT64  Buffer,
  IN UINT64  Length,
  IN UINT64  Start,
  IN UINT64  Size
  )
{
  BOOLEAN  ReachesTop;

  ReachesTop = (BOOLEAN)(Size > MAX_UINT64 - Start);
  if ((Start <= Buffer) && (ReachesTop || (Buffer < Start + Size))) {
    return TRUE;
  }

  if ((Buffer <= Start) && (Start < Buffer + Length)) {
    return TRUE;
  }

  return FALSE;
}

VOID
SmmMemLibInternalComputeAddressLimit (
  VOID
  )
{
  VOID    *Hob;
  UINT32  RegEax;
  UINT8   PhysicalAddressBits;

  Hob = GetFirstHob (EFI_HOB_TYPE_CPU);
  if (Hob != NULL) {
    PhysicalAddressBits = ((EFI_HOB_CPU *)Hob)->SizeOfMemorySpace;
  } else {
    AsmCpuid (CPUID_EXTENDED_FUNCTION, &RegEax, nullptr, nullptr, nullptr);
    if (RegEax >= CPUID_VIR_PHY_ADDRESS_SIZE) {
      AsmCpuid (CPUID_VIR_PHY_ADDRESS_SIZE, &RegEax, nullptr, nullptr, nullptr);
      PhysicalAddressBits = (UINT8)RegEax;
    } else {
      PhysicalAddressBits = SMM_MEM_LIB_DEFAULT_ADDRESS_BITS;
    }
  }

  ASSERT (PhysicalAddressBits <= 52);
  if (PhysicalAddressBits > SMM_MEM_LIB_MAX_ADDRESS_BITS) {
    PhysicalAddressBits = SMM_MEM_LIB_MAX_ADDRESS_BITS;
  }

  mSmmMemLibInternalMaximumSupportAddress = (EFI_PHYSICAL_ADDRESS)(LShiftU64 (1, PhysicalAddressBits) - 1);
  DEBUG ((DEBUG_INFO, "mSmmMemLibInternalMaximumSupportAddress = 0x%lx\n", mSmmMemLibInternalMaximumSupportAddress));
}

BOOLEAN
EFIAPI
SmmIsBufferOutsideSmmValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  UINTN                  Index;
  EFI_MEMORY_DESCRIPTOR  Entry;
  UINT8                  *EntryBytes;
  UINT64                 RegionSize;

  if ((Length > mSmmMemLibInternalMaximumSupportAddress) ||
      (Buffer > mSmmMemLibInternalMaximumSupportAddress) ||
      ((Length != 0) && (Buffer > (mSmmMemLibInternalMaximumSupportAddress - (Length - 1)))))
  {
    DEBUG ((
      DEBUG_ERROR,
      "SmmIsBufferOutsideSmmValid: Overflow: Buffer (0x%lx) - Length (0x%lx), MaximumSupportAddress (0x%lx)\n",
      Buffer,
      Length,
      mSmmMemLibInternalMaximumSupportAddress
      ));
    return FALSE;
  }

  //
  // Without the map nothing tells where SMRAM is: accepting would let any
  // caller overwrite it.
  //
  if (!mSmmMemLibInternalSmramMapValid) {
    return SmmMemLibInternalRefuseAll ("No SMRAM map", Buffer, Length);
  }

  for (Index = 0; Index < mSmmMemLibInternalSmramRangeCount; Index++) {
    if (SmmMemLibInternalOverlaps (
          Buffer,
          Length,
          mSmmMemLibInternalSmramRanges[Index].CpuStart,
          mSmmMemLibInternalSmramRanges[Index].PhysicalSize
          ))
    {
      DEBUG ((
        DEBUG_ERROR,
        "SmmIsBufferOutsideSmmValid: Overlap: Buffer (0x%lx) - Length (0x%lx), ",
        Buffer,
        Length
        ));
      DEBUG ((
        DEBUG_ERROR,
        "CpuStart (0x%lx) - PhysicalSize (0x%lx)\n",
        mSmmMemLibInternalSmramRanges[Index].CpuStart,
        mSmmMemLibInternalSmramRanges[Index].PhysicalSize
        ));
      return FALSE;
    }
  }

  if (!mSmmMemLibReadyToLockSignaled) {
    return TRUE;
  }

  //
  // A late check without its input would accept what it exists to refuse.
  //
  if (mSmmMemLibLateChecksIncomplete != NULL) {
    return SmmMemLibInternalRefuseAll (mSmmMemLibLateChecksIncomplete, Buffer, Length);
  }

  //
  // Locked before End-of-DXE: empty snapshots would pass untested memory and
  // read-only runtime regions alike, so refuse until they are taken.
  //
  if (!mSmmMemLibEndOfDxeSnapshotTaken) {
    return SmmMemLibInternalRefuseAll ("No End-of-DXE snapshot yet", Buffer, Length);
  }

  for (Index = 0; Index < mSmmMemLibGcdMemSpaceCount; Index++) {
    if (SmmMemLibInternalOverlaps (
          Buffer,
          Length,
          mSmmMemLibGcdMemSpace[Index].BaseAddress,
          mSmmMemLibGcdMemSpace[Index].Length
          ))
    {
      DEBUG ((
        DEBUG_ERROR,
        "SmmIsBufferOutsideSmmValid: In Untested Memory Region: Buffer (0x%lx) - Length (0x%lx)\n",
        Buffer,
        Length
        ));
      return FALSE;
    }
  }

  if (mSmmMemLibMemoryAttributesTable == NULL) {
    return TRUE;
  }

  //
  // The stride is the table's own DescriptorSize. Entries are copied out so
  // that a stride that is not a multiple of 8 never makes an unaligned read.
  //
  EntryBytes = (UINT8 *)(mSmmMemLibMemoryAttributesTable + 1);
  for (Index = 0; Index < mSmmMemLibMemoryAttributesTable->NumberOfEntries; Index++) {
    CopyMem (&Entry, EntryBytes, sizeof (Entry));
    EntryBytes += mSmmMemLibMemoryAttributesTable->DescriptorSize;

    if ((Entry.Type != EfiRuntimeServicesCode) && (Entry.Type != EfiRuntimeServicesData)) {
      continue;
    }

    if ((Entry.Attribute & EFI_MEMORY_RO) == 0) {
      continue;
    }

    RegionSize = (Entry.NumberOfPages > (MAX_UINT64 >> EFI_PAGE_SHIFT)) ?
                 MAX_UINT64 :
                 LShiftU64 (Entry.NumberOfPages, EFI_PAGE_SHIFT);
    if (SmmMemLibInternalOverlaps (Buffer, Length, Entry.PhysicalStart, RegionSize)) {
      DEBUG ((
        DEBUG_ERROR,
        "SmmIsBufferOutsideSmmValid: In RuntimeCode Region: Buffer (0x%lx) - Length (0x%lx)\n",
        Buffer,
        Length
        ));
      return FALSE;
    }
  }

  return TRUE;
}

/**
  Tells whether a GCD descriptor is untested memory: reserved, present and
  initialised, but not tested.
**/
STATIC
BOOLEAN
SmmMemLibInternalIsUntested (
  IN CONST EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *Descriptor
  )
{
  return (BOOLEAN)((Descriptor->GcdMemoryType == EfiGcdMemoryTypeReserved) &&
                   ((Descriptor->Capabilities & SMM_MEM_LIB_GCD_STATE_MASK) == SMM_MEM_LIB_GCD_UNTESTED));
}

VOID
SmmMemLibInternalSnapshotUntestedMemory (
  VOID
  )
{
  EFI_STATUS                       Status;
  UINTN                            NumberOfDescriptors;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR  *MemSpaceMap;
  UINTN                            Count;
  UINTN                            Index;

  MemSpaceMap = nullptr;
  Status      = gDS->GetMemorySpaceMap (&NumberOfDescriptors, &MemSpaceMap);
  if (EFI_ERROR (Status)) {
    SmmMemLibInternalLateCheckLost ("No GCD memory map");
    return;
  }

  mSmmMemLibGcdMemSpaceCount = 0;
  Count                      = 0;
  for (Index = 0; Index < NumberOfDescriptors; Index++) {
    if (SmmMemLibInternalIsUntested (&MemSpaceMap[Index])) {
      Count++;
    }
  }

  //
  // Nothing qualifies: the snapshot is simply empty, with no zero-byte request.
  //
  if (Count != 0) {
    mSmmMemLibGcdMemSpace = (EFI_GCD_MEMORY_SPACE_DESCRIPTOR *)AllocateZeroPool (Count * sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
    ASSERT (mSmmMemLibGcdMemSpace != NULL);
    if (mSmmMemLibGcdMemSpace == NULL) {
      SmmMemLibInternalLateCheckLost ("No untested memory snapshot");
    } else {
      for (Index = 0; Index < NumberOfDescriptors && mSmmMemLibGcdMemSpaceCount < Count; Index++) {
        if (SmmMemLibInternalIsUntested (&MemSpaceMap[Index])) {
          CopyMem (&mSmmMemLibGcdMemSpace[mSmmMemLibGcdMemSpaceCount], &MemSpaceMap[Index], sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
          mSmmMemLibGcdMemSpaceCount++;
        }
      }
    }
  }

  gBS->FreePool (MemSpaceMap);
}

VOID
SmmMemLibInternalCopyMemoryAttributesTable (
  VOID
  )
{
  EFI_STATUS                   Status;
  EFI_MEMORY_ATTRIBUTES_TABLE  *Table;
  UINT32                       NumberOfEntries;
  UINT32                       DescriptorSize;

  Table  = nullptr;
  Status = EfiGetSystemConfigurationTable (&gEfiMemoryAttributesTableGuid, (VOID **)&Table);
  if (EFI_ERROR (Status) || (Table == NULL)) {
    return;
  }

  //
  // The check reads each entry up to its Attribute field: a smaller stride
  // would walk past the end of the copy.
  //
  NumberOfEntries = Table->NumberOfEntries;
  DescriptorSize  = Table->DescriptorSize;
  if ((NumberOfEntries != 0) && (DescriptorSize < sizeof (EFI_MEMORY_DESCRIPTOR))) {
    DEBUG ((
      DEBUG_ERROR,
      "SmmMemLibInternalCopyMemoryAttributesTable: DescriptorSize (0x%x) below 0x%x: table ignored\n",
      DescriptorSize,
      (UINT32)sizeof (EFI_MEMORY_DESCRIPTOR)
      ));
    return;
  }

  mSmmMemLibMemoryAttributesTable = (EFI_MEMORY_ATTRIBUTES_TABLE *)AllocateCopyPool (
                                                                     sizeof (EFI_MEMORY_ATTRIBUTES_TABLE) + (UINTN)NumberOfEntries * DescriptorSize,
                                                                     Table
                                                                     );
  ASSERT (mSmmMemLibMemoryAttributesTable != NULL);
  if (mSmmMemLibMemoryAttributesTable == NULL) {
    SmmMemLibInternalLateCheckLost ("No memory attributes table copy");
  } else {
    //
    // The copy describes exactly the bytes that were copied, whatever the
    // source header says by now.
    //
    mSmmMemLibMemoryAttributesTable->NumberOfEntries = NumberOfEntries;
    mSmmMemLibMemoryAttributesTable->DescriptorSize  = DescriptorSize;
  }
}

EFI_STATUS
EFIAPI
SmmMemLibInternalOnEndOfDxe (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  SmmMemLibInternalSnapshotUntestedMemory ();
  SmmMemLibInternalCopyMemoryAttributesTable ();
  mSmmMemLibEndOfDxeSnapshotTaken = TRUE;

  //
  // Without its own notification this is the last event the library sees
  // before the lock: the late checks apply from here.
  //
  if (!mSmmMemLibReadyToLockRegistered) {
    mSmmMemLibReadyToLockSignaled = TRUE;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmMemLibInternalOnReadyToLock (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  mSmmMemLibReadyToLockSignaled = TRUE;
  return EFI_SUCCESS;
}

/**
  The library's constructor: copies the SMRAM map, computes the address limit
  and registers the End-of-DXE and ready-to-lock notifications.

  @param[in] ImageHandle  Ignored.
  @param[in] SystemTable  Ignored.

  @retval EFI_SUCCESS    Failed platform calls are asserted, and a missing
                         map makes every later check refuse.
  @retval EFI_NOT_READY  gBS or gSmst is not bound; asserted, and every
                         buffer is refused.
**/
EFI_STATUS
EFIAPI
SmmMemLibInternalInitialize (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                Status;
  EFI_SMM_ACCESS2_PROTOCOL  *SmmAccess;
  UINTN                     Size;
  BOOLEAN                   MapValid;
  BOOLEAN                   EndOfDxeRegistered;

  ASSERT (gBS != NULL);
  ASSERT (gSmst != NULL);
  if ((gBS == NULL) || (gSmst == NULL)) {
    return EFI_NOT_READY;
  }

  MapValid  = FALSE;
  SmmAccess = nullptr;
  Status    = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  ASSERT_EFI_ERROR (Status);

  if (!EFI_ERROR (Status) && (SmmAccess != NULL)) {
    Size   = 0;
    Status = SmmAccess->GetCapabilities (SmmAccess, &Size, nullptr);
    ASSERT (Status == EFI_BUFFER_TOO_SMALL);

    if (Status == EFI_BUFFER_TOO_SMALL) {
      mSmmMemLibInternalSmramRanges = (EFI_SMRAM_DESCRIPTOR *)AllocatePool (Size);
      ASSERT (mSmmMemLibInternalSmramRanges != NULL);

      if (mSmmMemLibInternalSmramRanges != NULL) {
        Status = SmmAccess->GetCapabilities (SmmAccess, &Size, mSmmMemLibInternalSmramRanges);
        ASSERT_EFI_ERROR (Status);
        if (!EFI_ERROR (Status)) {
          mSmmMemLibInternalSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
          MapValid                          = (BOOLEAN)(mSmmMemLibInternalSmramRangeCount != 0);
        }
      }
    }
  }

  mSmmMemLibInternalSmramMapValid = MapValid;
  if (!MapValid) {
    DEBUG ((DEBUG_ERROR, "SmmMemLibInternalInitialize: no SMRAM map: every buffer will be refused\n"));
  }

  SmmMemLibInternalComputeAddressLimit ();

  Status = gSmst->SmmRegisterProtocolNotify (
                    &gEfiSmmEndOfDxeProtocolGuid,
                    SmmMemLibInternalOnEndOfDxe,
                    &mSmmMemLibEndOfDxeRegistration
                    );
  ASSERT_EFI_ERROR (Status);
  EndOfDxeRegistered = (BOOLEAN)!EFI_ERROR (Status);

  Status = gSmst->SmmRegisterProtocolNotify (
                    &gEfiSmmReadyToLockProtocolGuid,
                    SmmMemLibInternalOnReadyToLock,
                    &mSmmMemLibReadyToLockRegistration
                    );
  ASSERT_EFI_ERROR (Status);
  mSmmMemLibReadyToLockRegistered = (BOOLEAN)!EFI_ERROR (Status);

  //
  // Without End-of-DXE there are no snapshots; without ready-to-lock no
  // moment to start from, so End-of-DXE stands in for it; without either,
  // the late checks apply, and refuse, from now on.
  //
  if (!EndOfDxeRegistered && !mSmmMemLibReadyToLockRegistered) {
    SmmMemLibInternalLateCheckLost ("No End-of-DXE or ready-to-lock notification");
    mSmmMemLibReadyToLockSignaled = TRUE;
  } else if (!EndOfDxeRegistered) {
    SmmMemLibInternalLateCheckLost ("No End-of-DXE notification");
  } else if (!mSmmMemLibReadyToLockRegistered) {
    SmmMemLibInternalLateCheckLost ("No ready-to-lock notification");
  }

  return EFI_SUCCESS;
}

/**
  The library's destructor, run when the driver entry fails: releases the
  SMRAM copy and cancels both notifications. The End-of-DXE snapshots stay.

  @param[in] ImageHandle  Ignored.
  @param[in] SystemTable  Ignored.

  @retval EFI_SUCCESS  Always; the cancellations' statuses are ignored.
**/
EFI_STATUS
EFIAPI
SmmMemLibInternalRelease (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (mSmmMemLibInternalSmramRanges != NULL) {
    FreePool (mSmmMemLibInternalSmramRanges);
  }

  mSmmMemLibInternalSmramRanges     = nullptr;
  mSmmMemLibInternalSmramRangeCount = 0;
  mSmmMemLibInternalSmramMapValid   = FALSE;

  //
  // Without gSmst the constructor registered nothing.
  //
  if (gSmst != NULL) {
    gSmst->SmmRegisterProtocolNotify (&gEfiSmmEndOfDxeProtocolGuid, nullptr, &mSmmMemLibEndOfDxeRegistration);
    gSmst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, nullptr, &mSmmMemLibReadyToLockRegistration);
  }

  return EFI_SUCCESS;
}
