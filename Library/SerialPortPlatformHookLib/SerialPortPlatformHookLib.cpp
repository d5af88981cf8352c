/** @file
  Makes the two legacy serial ports reachable before they are programmed: the
  LPC bridge's I/O decode pair and its two mirrors in the register window,
  then Super I/O logical devices 3 (0x3F8, IRQ 4) and 2 (0x2F8, IRQ 3).
**/
#include <Base.h>
#include <Library/IoLib.h>
#include <Library/PlatformHookLib.h>

#define PCI_CF8_ADDRESS_PORT  0xCF8
#define PCI_CF8_DATA_PORT     0xCFC

//
// Bus 0, device 31: function 1's base register gives the register window;
// function 0 holds the I/O decode pair (ranges in bits 15:0, enables in 31:16).
//
#define PCI_CF8_WINDOW_BASE_REGISTER  0x8000F910
#define   WINDOW_BASE_MASK            0xFFFFFF00
#define PCI_CF8_LPC_IO_DECODE         0x8000F880

#define LPC_IO_DECODE_RANGES   0x1010
#define LPC_IO_DECODE_ENABLES  0x340B

#define WINDOW_DECODE_RANGE_MIRROR   0xEF2770
#define   WINDOW_DECODE_RANGE_MASK   0x1377
#define WINDOW_DECODE_ENABLE_MIRROR  0xEF2774
#define   WINDOW_DECODE_ENABLE_MASK  0x000F

#define SUPER_IO_INDEX_PORT        0x4E
#define SUPER_IO_DATA_PORT         0x4F
#define SUPER_IO_LOGICAL_DEVICE    0x07
#define SUPER_IO_ACTIVATE          0x30
#define   SUPER_IO_ACTIVE          0x01
#define SUPER_IO_FIRST_SERIAL_LD   0x03
#define SUPER_IO_SECOND_SERIAL_LD  0x02

typedef struct {
  UINT8    Register;
  UINT8    Value;
} SUPER_IO_REGISTER_VALUE;

extern "C" {

GLOBAL_REMOVE_IF_UNREFERENCED CONST SUPER_IO_REGISTER_VALUE  mSuperIoSerialPortTable[] = {
  { 0x07, 0x03 },   // logical device 3
  { 0x60, 0x03 },
  { 0x61, 0xF8 },   // base 0x3F8
  { 0x70, 0x04 },   // IRQ 4
  { 0x30, 0x01 },   // activate
  { 0x07, 0x02 },   // logical device 2
  { 0x60, 0x02 },
  { 0x61, 0xF8 },   // base 0x2F8
  { 0x70, 0x03 },   // IRQ 3
  { 0x30, 0x01 },   // activate
};

}

static_assert (sizeof (mSuperIoSerialPortTable) == 20, "ten register/value byte pairs");

/**
  Reads the activate register of one logical device.
**/
STATIC
UINT8
SuperIoReadActivate (
  IN UINT8  LogicalDevice
  )
{
  IoWrite8 (SUPER_IO_INDEX_PORT, SUPER_IO_LOGICAL_DEVICE);
  IoWrite8 (SUPER_IO_DATA_PORT, LogicalDevice);
  IoWrite8 (SUPER_IO_INDEX_PORT, SUPER_IO_ACTIVATE);
  return IoRead8 (SUPER_IO_DATA_PORT);
}

/**
  Sets the bits under Mask of the 32-bit window register at Address from
  Value, leaving the others as read.
**/
STATIC
VOID
WindowUpdateUnderMask (
  IN UINTN   Address,
  IN UINT32  Mask,
  IN UINT32  Value
  )
{
  UINT32  Data;

  Data = MmioRead32 (Address);
  MmioWrite32 (Address, (Data & ~Mask) | (Value & Mask));
}

extern "C" {

/**
  Places logical devices 3 and 2 and activates both, unless either already
  reads active (the whole byte equal to 0x01). No configuration-mode key is
  written; logical device 2 is left selected.
**/
VOID
EFIAPI
EnableSuperIoSerialPorts (
  VOID
  )
{
  UINT8  FirstActivate;
  UINT8  SecondActivate;
  UINTN  Index;

  FirstActivate  = SuperIoReadActivate (SUPER_IO_FIRST_SERIAL_LD);
  SecondActivate = SuperIoReadActivate (SUPER_IO_SECOND_SERIAL_LD);
  if ((FirstActivate == SUPER_IO_ACTIVE) || (SecondActivate == SUPER_IO_ACTIVE)) {
    return;
  }

  for (Index = 0; Index < ARRAY_SIZE (mSuperIoSerialPortTable); Index++) {
    IoWrite8 (SUPER_IO_INDEX_PORT, mSuperIoSerialPortTable[Index].Register);
    IoWrite8 (SUPER_IO_DATA_PORT, mSuperIoSerialPortTable[Index].Value);
  }
}

/**
  Opens the LPC decode of both serial ports: updates the two mirrors in the
  register window, writes the decode pair 0x340B1010 without reading it, then
  enables the ports in the Super I/O. Port 0xCF8 is left holding 0x8000F880.

  When device 31 function 1 does not answer (its base register reads all
  ones) or has no base, there is no window: the mirrors are skipped rather
  than written at addresses no window decodes.
**/
VOID
EFIAPI
EnableSerialPortDecode (
  VOID
  )
{
  UINT32  BaseRegister;
  UINT32  WindowBase;

  IoWrite32 (PCI_CF8_ADDRESS_PORT, PCI_CF8_WINDOW_BASE_REGISTER);
  BaseRegister = IoRead32 (PCI_CF8_DATA_PORT);
  WindowBase   = BaseRegister & WINDOW_BASE_MASK;

  if ((BaseRegister != 0xFFFFFFFF) && (WindowBase != 0)) {
    //
    // Addresses are 32-bit sums, as the window decodes them.
    //
    WindowUpdateUnderMask ((UINTN)(UINT32)(WindowBase + WINDOW_DECODE_RANGE_MIRROR), WINDOW_DECODE_RANGE_MASK, LPC_IO_DECODE_RANGES);
    WindowUpdateUnderMask ((UINTN)(UINT32)(WindowBase + WINDOW_DECODE_ENABLE_MIRROR), WINDOW_DECODE_ENABLE_MASK, LPC_IO_DECODE_ENABLES);
  }

  IoWrite32 (PCI_CF8_ADDRESS_PORT, PCI_CF8_LPC_IO_DECODE);
  IoWrite32 (PCI_CF8_DATA_PORT, ((UINT32)LPC_IO_DECODE_ENABLES << 16) | LPC_IO_DECODE_RANGES);

  EnableSuperIoSerialPorts ();
}

/**
  The serial port library's platform hook.

  @retval RETURN_SUCCESS  Always.
**/
RETURN_STATUS
EFIAPI
SerialPortPlatformInitialize (
  VOID
  )
{
  EnableSerialPortDecode ();
  return RETURN_SUCCESS;
}

}
