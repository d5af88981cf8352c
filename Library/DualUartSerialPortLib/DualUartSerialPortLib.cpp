/** @file
  Debug console on two 16550 UARTs at 0x3F8 and 0x2F8: every byte goes to
  both, at the baud rate and with the message-level mask that platform setup
  stores in CMOS.

  All UART work is polled. Every wait on the line status register is bounded,
  so that a missing or stuck UART cannot freeze the machine inside an SMI.
**/
#include <Base.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/PlatformHookLib.h>
#include <Library/SerialPortLib.h>

//
// 16550 registers, as offsets from a UART's I/O base.
//
#define R_UART_THR  0
#define R_UART_DLL  0
#define R_UART_DLM  1
#define R_UART_IIR  2
#define   B_UART_IIR_FIFO_MASK     0xC0
#define   B_UART_IIR_FIFO_ENABLED  0xC0
#define R_UART_FCR  2
#define   B_UART_FCR_FIFO_DISABLE  0x00
#define   B_UART_FCR_FIFO_ENABLE   0x01
#define   B_UART_FCR_FIFO_RESET    0x07
#define R_UART_LCR  3
#define   B_UART_LCR_DLAB          0x80
#define   B_UART_LCR_FORMAT_MASK   0x3F
#define R_UART_MCR  4
#define R_UART_LSR  5
#define   B_UART_LSR_THRE          0x20
#define   B_UART_LSR_TEMT          0x40

#define SERIAL_PORT_FIRST_BASE   0x3F8
#define SERIAL_PORT_SECOND_BASE  0x2F8

//
// 8 data bits, no parity, 1 stop bit.
//
#define SERIAL_PORT_LCR_8N1      0x03
#define SERIAL_PORT_BURST_BYTES  16

//
// Bound on every LSR wait, in reads of the register. The longest healthy wait
// is a full 16-byte FIFO draining at 9600 baud, about 16.7 ms. An LSR read
// takes 0.25 to 1 microsecond on LPC/eSPI, so 2^18 reads last at least 65 ms:
// four times the longest healthy wait at the fastest bus, and never more than
// about a quarter of a second inside an SMI on a dead port.
//
#define SERIAL_PORT_LSR_POLL_LIMIT  0x40000

//
// RTC CMOS: the cells platform setup fills.
//
#define CMOS_INDEX_PORT              0x70
#define CMOS_DATA_PORT               0x71
#define CMOS_BAUD_SELECTOR           0x6F
#define   CMOS_BAUD_SELECTOR_MASK    0x06
#define CMOS_DEBUG_LEVEL_BYTE0       0x7A
#define CMOS_DEBUG_LEVEL_BYTE1       0x7B
#define CMOS_DEBUG_LEVEL_BYTE2       0x7C
#define CMOS_DEBUG_LEVEL_BYTE3       0x7D

//
// One byte of the host bridge's configuration space: 4 selects strict FIFO mode.
//
#define SERIAL_PORT_FIFO_SELECTOR_ADDRESS  PCI_LIB_ADDRESS (0, 0, 0, 0xFC)
#define SERIAL_PORT_FIFO_SELECTOR_STRICT   4

extern "C" {

UINT32   mDebugPrintErrorLevel;
BOOLEAN  mDebugPrintErrorLevelValid;

}

STATIC CONST UINTN  mSerialPortBase[] = { SERIAL_PORT_FIRST_BASE, SERIAL_PORT_SECOND_BASE };

/**
  Reads one CMOS cell: its index to port 0x70, then one byte from port 0x71.
  The former index is neither read nor restored.
**/
STATIC
UINT8
SerialPortReadCmos (
  IN UINT8  Index
  )
{
  IoWrite8 (CMOS_INDEX_PORT, Index);
  return IoRead8 (CMOS_DATA_PORT);
}

/**
  Waits, within the poll bound, until all bits of Mask are set in a UART's LSR.

  @param[in] Base  The UART's I/O base.
  @param[in] Mask  The LSR bits to wait for.

  @retval TRUE   The bits are set.
  @retval FALSE  The bound was reached first.
**/
STATIC
BOOLEAN
SerialPortWaitLineStatus (
  IN UINTN  Base,
  IN UINT8  Mask
  )
{
  UINTN  Poll;

  for (Poll = 0; Poll < SERIAL_PORT_LSR_POLL_LIMIT; Poll++) {
    if ((IoRead8 (Base + R_UART_LSR) & Mask) == Mask) {
      return TRUE;
    }
  }

  return FALSE;
}

extern "C" {

/**
  Returns the message-level mask, read from CMOS cells 0x7A (least significant
  byte) to 0x7D on the first call and cached for the module's life, zero
  included.

  @return The mask; a DEBUG line of level L prints only if L AND mask is not 0.
**/
UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  )
{
  UINT32  Byte0;
  UINT32  Byte1;
  UINT32  Byte2;
  UINT32  Byte3;

  if (mDebugPrintErrorLevelValid) {
    return mDebugPrintErrorLevel;
  }

  Byte0 = SerialPortReadCmos (CMOS_DEBUG_LEVEL_BYTE0);
  Byte1 = SerialPortReadCmos (CMOS_DEBUG_LEVEL_BYTE1);
  Byte2 = SerialPortReadCmos (CMOS_DEBUG_LEVEL_BYTE2);
  Byte3 = SerialPortReadCmos (CMOS_DEBUG_LEVEL_BYTE3);

  mDebugPrintErrorLevel      = (Byte3 << 24) | (Byte2 << 16) | (Byte1 << 8) | Byte0;
  mDebugPrintErrorLevelValid = TRUE;
  return mDebugPrintErrorLevel;
}

/**
  Makes both UARTs reachable, then programs each to 8N1 at the baud rate that
  CMOS cell 0x6F selects, unless it already runs that format and divisor.
  A UART whose transmitter never drains is left as found.

  @retval RETURN_SUCCESS  The UARTs are set up, or were left alone.
  @retval other           The platform hook's error; no UART or CMOS access was made.
**/
RETURN_STATUS
EFIAPI
SerialPortInitialize (
  VOID
  )
{
  RETURN_STATUS  Status;
  UINT8          BaudSelector;
  UINT16         Divisor;
  UINT16         CurrentDivisor;
  UINTN          Index;
  UINTN          Base;
  UINT8          Lcr;
  BOOLEAN        Initialized;

  Status = SerialPortPlatformInitialize ();
  if (RETURN_ERROR (Status)) {
    return Status;
  }

  //
  // Divisor = 115200 / baud.
  //
  BaudSelector = SerialPortReadCmos (CMOS_BAUD_SELECTOR);
  switch (BaudSelector & CMOS_BAUD_SELECTOR_MASK) {
    case 0x02:
      Divisor = 2;    // 57600
      break;
    case 0x04:
      Divisor = 6;    // 19200
      break;
    case 0x06:
      Divisor = 12;   // 9600
      break;
    default:
      Divisor = 1;    // 115200
      break;
  }

  for (Index = 0; Index < ARRAY_SIZE (mSerialPortBase); Index++) {
    Base = mSerialPortBase[Index];

    Initialized = (BOOLEAN)((IoRead8 (Base + R_UART_LCR) & B_UART_LCR_FORMAT_MASK) == SERIAL_PORT_LCR_8N1);

    Lcr = IoRead8 (Base + R_UART_LCR);
    IoWrite8 (Base + R_UART_LCR, (UINT8)(Lcr | B_UART_LCR_DLAB));
    CurrentDivisor  = (UINT16)(IoRead8 (Base + R_UART_DLM) << 8);
    CurrentDivisor |= (UINT16)IoRead8 (Base + R_UART_DLL);
    Lcr             = IoRead8 (Base + R_UART_LCR);
    IoWrite8 (Base + R_UART_LCR, (UINT8)(Lcr & ~B_UART_LCR_DLAB));

    if (Initialized && (CurrentDivisor == Divisor)) {
      continue;
    }

    if (!SerialPortWaitLineStatus (Base, B_UART_LSR_THRE | B_UART_LSR_TEMT)) {
      continue;
    }

    IoWrite8 (Base + R_UART_LCR, B_UART_LCR_DLAB);
    IoWrite8 (Base + R_UART_DLM, (UINT8)(Divisor >> 8));
    IoWrite8 (Base + R_UART_DLL, (UINT8)(Divisor & 0xFF));
    IoWrite8 (Base + R_UART_LCR, SERIAL_PORT_LCR_8N1);
    IoWrite8 (Base + R_UART_FCR, B_UART_FCR_FIFO_DISABLE);
    IoWrite8 (Base + R_UART_FCR, B_UART_FCR_FIFO_ENABLE);
    IoWrite8 (Base + R_UART_MCR, 0x00);
  }

  return RETURN_SUCCESS;
}

/**
  Writes NumberOfBytes to both UARTs in bursts of 16, the first UART getting
  each byte before the second. NumberOfBytes 0 flushes: waits until both
  transmitters are idle.

  @param[in] Buffer         The bytes to send.
  @param[in] NumberOfBytes  How many.

  @return NumberOfBytes when every burst went out; 0 for a NULL Buffer, for a
          flush, when the first UART's FIFO status stops the write, and when a
          transmitter did not drain within the poll bound. Bytes of earlier
          bursts stay sent.
**/
UINTN
EFIAPI
SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  BOOLEAN  StrictFifo;
  UINT8    FifoStatus;
  UINTN    Result;
  UINTN    BurstIndex;

  if (Buffer == NULL) {
    return 0;
  }

  StrictFifo = (BOOLEAN)(PciRead8 (SERIAL_PORT_FIFO_SELECTOR_ADDRESS) == SERIAL_PORT_FIFO_SELECTOR_STRICT);

  if (NumberOfBytes == 0) {
    SerialPortWaitLineStatus (SERIAL_PORT_FIRST_BASE, B_UART_LSR_THRE | B_UART_LSR_TEMT);
    SerialPortWaitLineStatus (SERIAL_PORT_SECOND_BASE, B_UART_LSR_THRE | B_UART_LSR_TEMT);
    return 0;
  }

  //
  // The reset clears the transmit FIFO: let the previous line's last bytes
  // leave it first, or they would be lost on the first UART only.
  //
  if (StrictFifo) {
    if (!SerialPortWaitLineStatus (SERIAL_PORT_FIRST_BASE, B_UART_LSR_THRE)) {
      return 0;
    }

    IoWrite8 (SERIAL_PORT_FIRST_BASE + R_UART_FCR, B_UART_FCR_FIFO_RESET);
  }

  Result = NumberOfBytes;
  while (NumberOfBytes != 0) {
    FifoStatus = (UINT8)(IoRead8 (SERIAL_PORT_FIRST_BASE + R_UART_IIR) & B_UART_IIR_FIFO_MASK);
    if ((FifoStatus == 0) || (StrictFifo && (FifoStatus != B_UART_IIR_FIFO_ENABLED))) {
      return 0;
    }

    if (!SerialPortWaitLineStatus (SERIAL_PORT_FIRST_BASE, B_UART_LSR_TEMT) ||
        !SerialPortWaitLineStatus (SERIAL_PORT_SECOND_BASE, B_UART_LSR_TEMT))
    {
      return 0;
    }

    for (BurstIndex = 0; (BurstIndex < SERIAL_PORT_BURST_BYTES) && (NumberOfBytes != 0); BurstIndex++) {
      IoWrite8 (SERIAL_PORT_FIRST_BASE + R_UART_THR, *Buffer);
      IoWrite8 (SERIAL_PORT_SECOND_BASE + R_UART_THR, *Buffer);
      Buffer++;
      NumberOfBytes--;
    }
  }

  return Result;
}

}
