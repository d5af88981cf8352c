/** @file
  The mailbox-control request block that code outside SMM hands to software
  SMI 0xE0 through EBX, and the variable the SMI stores.
**/
#ifndef MOVRA_SMA_CONFIGURE_H_
#define MOVRA_SMA_CONFIGURE_H_

#include <Uefi.h>

#define MOVRA_SMA_CONFIGURE_SW_SMI_VALUE  0xE0

//
// Operation 0 stores BarHmbxCtl; any other value stores nothing.
//
#define MOVRA_SMA_CONFIGURE_OPERATION_STORE  0

#define MOVRA_SMA_CONFIGURE_STATUS_SUCCESS  0x00000000
#define MOVRA_SMA_CONFIGURE_STATUS_FAILURE  0xFFFFFFFF

//
// Natural alignment already gives the 36-byte layout; packing would only make
// the fields unaligned for the compiler.
//
typedef struct {
  UINT8     Reserved0[4];
  UINT32    Operation;
  UINT32    BarHmbxCtl;
  UINT8     Reserved1[8];
  UINT32    Status;
  UINT8     Reserved2[12];
} MOVRA_SMA_CONFIGURE_REQUEST;

static_assert (sizeof (MOVRA_SMA_CONFIGURE_REQUEST) == 36, "the request block is 36 bytes");
static_assert (__builtin_offsetof (MOVRA_SMA_CONFIGURE_REQUEST, Operation) == 4, "Operation at 4");
static_assert (__builtin_offsetof (MOVRA_SMA_CONFIGURE_REQUEST, BarHmbxCtl) == 8, "BarHmbxCtl at 8");
static_assert (__builtin_offsetof (MOVRA_SMA_CONFIGURE_REQUEST, Status) == 20, "Status at 20");

//
// "MovraBarHMBXCTL", stored under the SMM variable protocol's GUID.
//
#define MOVRA_BAR_HMBXCTL_VARIABLE_NAME  u"MovraBarHMBXCTL"
#define MOVRA_BAR_HMBXCTL_VARIABLE_GUID \
  { 0xed32d533, 0x99e6, 0x4209, { 0x9c, 0xc0, 0x2d, 0x72, 0xcd, 0xd9, 0x98, 0xa7 } }

#endif
