/** @file
  PCI configuration mechanism #1: an address register at port 0xCF8 and a
  data window at 0xCFC-0xCFF. The address register is shared with code
  outside SMM, so each access saves it first and restores it after, with
  interrupts off in between.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>

#define PCI_CONFIGURATION_ADDRESS_PORT  0xCF8
#define PCI_CONFIGURATION_DATA_PORT     0xCFC

//
// bus << 20 | device << 15 | function << 12 | register becomes
// enable | bus << 16 | device << 11 | function << 8 | dword-aligned register.
//
#define PCI_TO_CF8_ADDRESS(A) \
  ((UINT32) ((((A) >> 4) & 0x00FFFF00) | ((A) & 0xFC) | 0x80000000))

//
// Mechanism #1 reaches registers 0-255 only; M holds the alignment bits the
// access width forbids.
//
#define ASSERT_INVALID_PCI_ADDRESS(A, M) \
  ASSERT (((A) & (~0xffff0ff | (M))) == 0)

extern "C" {

/**
  Reads one byte of configuration space.

  @param[in] Address  bus << 20 | device << 15 | function << 12 | register,
                      with register below 256.

  @return The byte read.
**/
UINT8
EFIAPI
PciCf8Read8 (
  IN UINTN  Address
  )
{
  BOOLEAN  InterruptState;
  UINT32   AddressPort;
  UINT8    Result;

  ASSERT_INVALID_PCI_ADDRESS (Address, 0);
  InterruptState = SaveAndDisableInterrupts ();
  AddressPort    = IoRead32 (PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, PCI_TO_CF8_ADDRESS (Address));
  Result = IoRead8 (PCI_CONFIGURATION_DATA_PORT + (UINTN)(Address & 3));
  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, AddressPort);
  SetInterruptState (InterruptState);
  return Result;
}

}
