/** @file
  The UEFI memory attributes table and its configuration-table GUID.
**/
#ifndef MEMORY_ATTRIBUTES_TABLE_H_
#define MEMORY_ATTRIBUTES_TABLE_H_

#include <Uefi.h>

#define EFI_MEMORY_ATTRIBUTES_TABLE_GUID \
  { 0xdcfa911d, 0x26eb, 0x469f, { 0xa2, 0x20, 0x38, 0xb7, 0xdc, 0x46, 0x12, 0x20 } }

// Entry i starts at 16 + i * DescriptorSize, so with a DescriptorSize of 48 entry 2 lies at byte
// 112. Step by that field, not by sizeof (EFI_MEMORY_DESCRIPTOR), which may be smaller.
typedef struct {
  UINT32    Version;
  UINT32    NumberOfEntries;
  UINT32    DescriptorSize;
  UINT32    Flags;
  // EFI_MEMORY_DESCRIPTOR Entry[NumberOfEntries], each DescriptorSize bytes apart.
} EFI_MEMORY_ATTRIBUTES_TABLE;

// The layout is shared with the firmware that publishes the table, so a changed field must stop
// the build.
static_assert (sizeof (EFI_MEMORY_ATTRIBUTES_TABLE) == 16, "memory attributes table header is 16 bytes");
static_assert (__builtin_offsetof (EFI_MEMORY_ATTRIBUTES_TABLE, NumberOfEntries) == 4, "NumberOfEntries at 4");
static_assert (__builtin_offsetof (EFI_MEMORY_ATTRIBUTES_TABLE, DescriptorSize) == 8, "DescriptorSize at 8");

#define EFI_MEMORY_ATTRIBUTES_TABLE_VERSION  0x00000002

extern EFI_GUID  gEfiMemoryAttributesTableGuid;

#endif
