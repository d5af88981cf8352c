/** @file
  Port I/O and 32-bit MMIO. The 16- and 32-bit forms assert natural alignment
  and then perform the access anyway, as the processor would.
**/
#include "IoLibInternal.h"

#include <Library/DebugLib.h>
#include <Library/IoLib.h>

extern "C" {

/**
  Reads a byte from an I/O port.

  @param[in] Port  The port; only the low 16 bits reach the bus.

  @return The byte read.
**/
UINT8
EFIAPI
IoRead8 (
  IN UINTN  Port
  )
{
  return IoLibInternalRead8 (Port);
}

/**
  Writes a byte to an I/O port.

  @param[in] Port   The port; only the low 16 bits reach the bus.
  @param[in] Value  The byte.

  @return Value.
**/
UINT8
EFIAPI
IoWrite8 (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  IoLibInternalWrite8 (Port, Value);
  return Value;
}

/**
  Reads 16 bits from an I/O port.

  @param[in] Port  The port; 2-byte aligned.

  @return The value read.
**/
UINT16
EFIAPI
IoRead16 (
  IN UINTN  Port
  )
{
  ASSERT ((Port & 1) == 0);
  return IoLibInternalRead16 (Port);
}

/**
  Writes 16 bits to an I/O port.

  @param[in] Port   The port; 2-byte aligned.
  @param[in] Value  The value.

  @return Value.
**/
UINT16
EFIAPI
IoWrite16 (
  IN UINTN   Port,
  IN UINT16  Value
  )
{
  ASSERT ((Port & 1) == 0);
  IoLibInternalWrite16 (Port, Value);
  return Value;
}

/**
  Reads 32 bits from an I/O port.

  @param[in] Port  The port; 4-byte aligned.

  @return The value read.
**/
UINT32
EFIAPI
IoRead32 (
  IN UINTN  Port
  )
{
  ASSERT ((Port & 3) == 0);
  return IoLibInternalRead32 (Port);
}

/**
  Writes 32 bits to an I/O port.

  @param[in] Port   The port; 4-byte aligned.
  @param[in] Value  The value.

  @return Value.
**/
UINT32
EFIAPI
IoWrite32 (
  IN UINTN   Port,
  IN UINT32  Value
  )
{
  ASSERT ((Port & 3) == 0);
  IoLibInternalWrite32 (Port, Value);
  return Value;
}

/**
  Reads a 32-bit memory-mapped register.

  @param[in] Address  The register's address; 4-byte aligned.

  @return The value read.
**/
UINT32
EFIAPI
MmioRead32 (
  IN UINTN  Address
  )
{
  ASSERT ((Address & 3) == 0);
  return IoLibInternalMmioRead32 (Address);
}

/**
  Writes a 32-bit memory-mapped register.

  @param[in] Address  The register's address; 4-byte aligned.
  @param[in] Value    The value.

  @return Value.
**/
UINT32
EFIAPI
MmioWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  )
{
  ASSERT ((Address & 3) == 0);
  IoLibInternalMmioWrite32 (Address, Value);
  return Value;
}

}
