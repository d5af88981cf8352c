/** @file
  PI hand-off blocks: the generic header, the hand-off and CPU HOBs.
**/
#ifndef PI_HOB_H_
#define PI_HOB_H_

#include <Uefi.h>

#define EFI_HOB_TYPE_HANDOFF              0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION    0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR  0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION       0x0004
#define EFI_HOB_TYPE_FV                   0x0005
#define EFI_HOB_TYPE_CPU                  0x0006
#define EFI_HOB_TYPE_UNUSED               0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST      0xFFFF

/* HobLength counts the whole block, this header included, since GET_NEXT_HOB adds it to the start
   of the block. */
typedef struct {
  UINT16    HobType;
  UINT16    HobLength;
  UINT32    Reserved;
} EFI_HOB_GENERIC_HEADER;

static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER is 8 bytes");

typedef UINT32 EFI_BOOT_MODE;

/* The 8-byte header, two 32-bit fields and five 64-bit addresses add up to 56 bytes with no
   padding. */
typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  UINT32                    Version;
  EFI_BOOT_MODE             BootMode;
  EFI_PHYSICAL_ADDRESS      EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

static_assert (sizeof (EFI_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE is 56 bytes");

typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  UINT8                     SizeOfMemorySpace;
  UINT8                     SizeOfIoSpace;
  /* Fills the block up to 16 bytes, so that the next HOB starts on an 8-byte boundary. */
  UINT8                     Reserved[6];
} EFI_HOB_CPU;

static_assert (sizeof (EFI_HOB_CPU) == 16, "EFI_HOB_CPU is 16 bytes");
static_assert (__builtin_offsetof (EFI_HOB_CPU, SizeOfMemorySpace) == 8, "SizeOfMemorySpace at 8");

/* These macros take the address of HobStart, so the argument must be a pointer variable, not an
   expression such as a function result. */
#define GET_HOB_TYPE(HobStart)    ((*(EFI_HOB_GENERIC_HEADER **) &(HobStart))->HobType)
#define GET_HOB_LENGTH(HobStart)  ((*(EFI_HOB_GENERIC_HEADER **) &(HobStart))->HobLength)
/* Steps by the block's own length: a 56-byte HOB at 0x1000 leads to 0x1038. Test END_OF_HOB_LIST
   before stepping, because the end marker has no successor. */
#define GET_NEXT_HOB(HobStart)    (VOID *) (*(UINT8 **) &(HobStart) + GET_HOB_LENGTH (HobStart))
#define END_OF_HOB_LIST(HobStart) (GET_HOB_TYPE (HobStart) == (UINT16) EFI_HOB_TYPE_END_OF_HOB_LIST)

#endif
