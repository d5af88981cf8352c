/** @file
  PI DXE services: the GCD memory space map and the DXE services table.
**/
#ifndef PI_DXE_CIS_H_
#define PI_DXE_CIS_H_

#include <Uefi.h>

// The fixed UINT32 base makes the stored size part of the type, so the descriptor layout below
// does not depend on the compiler's choice. Values count up from 0, which makes system memory 2
// and EfiGcdMemoryTypeMaximum 7, a bound rather than a type.
typedef enum : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  EfiGcdMemoryTypeUnaccepted,
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

static_assert (sizeof (EFI_GCD_MEMORY_TYPE) == 4, "EFI_GCD_MEMORY_TYPE is 32 bits");

//
// GCD capability bits that describe the state of memory rather than its
// cacheability.
//
#define EFI_MEMORY_PRESENT      0x0100000000000000ULL
#define EFI_MEMORY_INITIALIZED  0x0200000000000000ULL
// The three state bits are bits 56, 57 and 58, far above the low cacheability bits, so both kinds
// fit in one Capabilities word. Memory that is present, initialized and tested carries
// 0x0700000000000000.
#define EFI_MEMORY_TESTED       0x0400000000000000ULL

typedef struct {
  EFI_PHYSICAL_ADDRESS    BaseAddress;
  UINT64                  Length;
  UINT64                  Capabilities;
  UINT64                  Attributes;
  // This 4-byte field at offset 32 is followed by 4 bytes of padding, because the handle after it
  // needs 8-byte alignment and so starts at 40.
  EFI_GCD_MEMORY_TYPE     GcdMemoryType;
  EFI_HANDLE              ImageHandle;
  EFI_HANDLE              DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

static_assert (sizeof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56, "EFI_GCD_MEMORY_SPACE_DESCRIPTOR is 56 bytes");
static_assert (__builtin_offsetof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == 8, "Length at 8");
static_assert (__builtin_offsetof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16, "Capabilities at 16");
static_assert (__builtin_offsetof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32, "GcdMemoryType at 32");
static_assert (__builtin_offsetof (EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40, "ImageHandle at 40");

// The callee allocates the array and hands it back through MemorySpaceMap; the caller frees it
// with FreePool. The count is in descriptors, not bytes.
typedef
EFI_STATUS
(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(
  OUT UINTN                            *NumberOfDescriptors,
  OUT EFI_GCD_MEMORY_SPACE_DESCRIPTOR  **MemorySpaceMap
  );

#define DXE_SERVICES_SIGNATURE  0x565245535f455844ULL

// A pointer-sized placeholder that holds the position of a service without giving its signature.
// Calling through one needs a cast to the right function type first.
typedef VOID *DXE_SERVICE_SLOT;

typedef struct {
  EFI_TABLE_HEADER            Hdr;
  DXE_SERVICE_SLOT            AddMemorySpace;
  DXE_SERVICE_SLOT            AllocateMemorySpace;
  DXE_SERVICE_SLOT            FreeMemorySpace;
  DXE_SERVICE_SLOT            RemoveMemorySpace;
  DXE_SERVICE_SLOT            GetMemorySpaceDescriptor;
  DXE_SERVICE_SLOT            SetMemorySpaceAttributes;
  // Six slots stand between the 24-byte header and this member, so it lies at 24 + 6 * 8 = 72.
  // Adding or dropping a slot above it would make the call reach a different service.
  EFI_GET_MEMORY_SPACE_MAP    GetMemorySpaceMap;
  DXE_SERVICE_SLOT            AddIoSpace;
  DXE_SERVICE_SLOT            AllocateIoSpace;
  DXE_SERVICE_SLOT            FreeIoSpace;
  DXE_SERVICE_SLOT            RemoveIoSpace;
  DXE_SERVICE_SLOT            GetIoSpaceDescriptor;
  DXE_SERVICE_SLOT            GetIoSpaceMap;
  DXE_SERVICE_SLOT            Dispatch;
  DXE_SERVICE_SLOT            Schedule;
  DXE_SERVICE_SLOT            Trust;
  DXE_SERVICE_SLOT            ProcessFirmwareVolume;
  DXE_SERVICE_SLOT            SetMemorySpaceCapabilities;
} DXE_SERVICES;

typedef DXE_SERVICES EFI_DXE_SERVICES;

static_assert (__builtin_offsetof (DXE_SERVICES, GetMemorySpaceMap) == 24 + 6 * 8, "GetMemorySpaceMap slot");

#endif
