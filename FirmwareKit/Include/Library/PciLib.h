/** @file
  PCI configuration access by (bus, device, function, register) address.
**/
#ifndef PCI_LIB_H_
#define PCI_LIB_H_

#include <Base.h>

extern "C" {

#define PCI_LIB_ADDRESS(Bus, Device, Function, Register)                  \
  (((Register) & 0xfff) | (((Function) & 0x07) << 12) |                   \
   (((Device) & 0x1f) << 15) | (((Bus) & 0xff) << 20))

UINT8
EFIAPI
PciRead8 (
  IN UINTN  Address
  );

}

#endif
