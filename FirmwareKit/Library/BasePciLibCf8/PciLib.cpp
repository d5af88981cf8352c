/** @file
  PCI configuration access over mechanism #1 (PciCf8Lib).
**/
#include <Base.h>
#include <Library/DebugLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciLib.h>

//
// Both libraries encode bus, device and function alike; mechanism #1 takes
// registers below 256 only, which PciCf8Lib asserts.
//
#define PCI_LIB_TO_CF8_ADDRESS(A)                                       \
  PCI_CF8_LIB_ADDRESS (((A) >> 20) & 0xFF, ((A) >> 15) & 0x1F,          \
                       ((A) >> 12) & 0x07, (A) & 0xFFF)

#define ASSERT_INVALID_PCI_ADDRESS(A) \
  ASSERT (((A) & ~0xfffffff) == 0)

extern "C" {

/**
  Reads one byte of configuration space.

  @param[in] Address  PCI_LIB_ADDRESS (bus, device, function, register).

  @return The byte read.
**/
UINT8
EFIAPI
PciRead8 (
  IN UINTN  Address
  )
{
  ASSERT_INVALID_PCI_ADDRESS (Address);
  return PciCf8Read8 (PCI_LIB_TO_CF8_ADDRESS (Address));
}

}
