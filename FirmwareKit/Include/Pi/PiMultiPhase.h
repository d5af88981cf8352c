/** @file
  PI definitions shared by several phases: SMRAM descriptors.
**/
#ifndef PI_MULTI_PHASE_H_
#define PI_MULTI_PHASE_H_

#include <Uefi.h>

/* The states are separate bits that combine in RegionState: a closed, locked and cacheable region
   reads 0x2 + 0x4 + 0x8 = 0xE, so test bits instead of comparing the whole value. */
#define EFI_SMRAM_OPEN                0x00000001
#define EFI_SMRAM_CLOSED              0x00000002
#define EFI_SMRAM_LOCKED              0x00000004
#define EFI_CACHEABLE                 0x00000008
#define EFI_ALLOCATED                 0x00000010
#define EFI_NEEDS_TESTING             0x00000020
#define EFI_NEEDS_ECC_INITIALIZATION  0x00000040

/* Four 64-bit fields without padding. PhysicalSize is in bytes, so the region ends just before
   PhysicalStart + PhysicalSize. */
typedef struct {
  EFI_PHYSICAL_ADDRESS    PhysicalStart;
  EFI_PHYSICAL_ADDRESS    CpuStart;
  UINT64                  PhysicalSize;
  UINT64                  RegionState;
} EFI_SMRAM_DESCRIPTOR;

static_assert (sizeof (EFI_SMRAM_DESCRIPTOR) == 32, "EFI_SMRAM_DESCRIPTOR is 32 bytes");
static_assert (__builtin_offsetof (EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "CpuStart at 8");
static_assert (__builtin_offsetof (EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "PhysicalSize at 16");

#endif
