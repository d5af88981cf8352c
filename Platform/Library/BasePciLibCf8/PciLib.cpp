/** @file
  PCI library over configuration mechanism #1.
**/
#include <Base.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciLib.h>

extern "C" {

UINT8
EFIAPI
PciRead8 (
  IN UINTN  Address
  )
{
  return PciCf8Read8 (Address);
}

}
