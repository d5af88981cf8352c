/** @file
  PCI configuration mechanism #1 through ports 0xCF8 and 0xCFC.
**/
#ifndef PCI_CF8_LIB_H_
#define PCI_CF8_LIB_H_

#include <Base.h>

extern "C" {

#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Offset)  \
  (((Offset) & 0xfff) | (((Function) & 0x07) << 12) | (((Device) & 0x1f) << 15) | (((Bus) & 0xff) << 20))

/**
  Reads one byte of configuration space. Register offsets must be below 256.
  Port 0xCF8 is saved and restored, with interrupts off in between.
**/
UINT8
EFIAPI
PciCf8Read8 (
  IN UINTN  Address
  );

}

#endif
