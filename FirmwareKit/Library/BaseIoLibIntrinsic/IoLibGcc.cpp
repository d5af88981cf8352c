/** @file
  The image's accesses: in and out instructions, and volatile loads and
  stores for MMIO so that none is merged, split or dropped.
**/
#include "IoLibInternal.h"

/**
  Executes IN AL, DX.

  @param[in] Port  The port.

  @return The byte read.
**/
UINT8
EFIAPI
IoLibInternalRead8 (
  IN UINTN  Port
  )
{
  UINT8  Data;

  __asm__ volatile ("inb %w1, %b0" : "=a" (Data) : "Nd" ((UINT16)Port));
  return Data;
}

/**
  Executes OUT DX, AL.

  @param[in] Port   The port.
  @param[in] Value  The byte.
**/
VOID
EFIAPI
IoLibInternalWrite8 (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  __asm__ volatile ("outb %b0, %w1" : : "a" (Value), "Nd" ((UINT16)Port));
}

/**
  Executes IN AX, DX.

  @param[in] Port  The port.

  @return The value read.
**/
UINT16
EFIAPI
IoLibInternalRead16 (
  IN UINTN  Port
  )
{
  UINT16  Data;

  __asm__ volatile ("inw %w1, %w0" : "=a" (Data) : "Nd" ((UINT16)Port));
  return Data;
}

/**
  Executes OUT DX, AX.

  @param[in] Port   The port.
  @param[in] Value  The value.
**/
VOID
EFIAPI
IoLibInternalWrite16 (
  IN UINTN   Port,
  IN UINT16  Value
  )
{
  __asm__ volatile ("outw %w0, %w1" : : "a" (Value), "Nd" ((UINT16)Port));
}

/**
  Executes IN EAX, DX.

  @param[in] Port  The port.

  @return The value read.
**/
UINT32
EFIAPI
IoLibInternalRead32 (
  IN UINTN  Port
  )
{
  UINT32  Data;

  __asm__ volatile ("inl %w1, %0" : "=a" (Data) : "Nd" ((UINT16)Port));
  return Data;
}

/**
  Executes OUT DX, EAX.

  @param[in] Port   The port.
  @param[in] Value  The value.
**/
VOID
EFIAPI
IoLibInternalWrite32 (
  IN UINTN   Port,
  IN UINT32  Value
  )
{
  __asm__ volatile ("outl %0, %w1" : : "a" (Value), "Nd" ((UINT16)Port));
}

/**
  Loads 32 bits from a memory-mapped register.

  @param[in] Address  The register's address.

  @return The value read.
**/
UINT32
IoLibInternalMmioRead32 (
  IN UINTN  Address
  )
{
  return *(volatile UINT32 *)Address;
}

/**
  Stores 32 bits to a memory-mapped register.

  @param[in] Address  The register's address.
  @param[in] Value    The value.
**/
VOID
IoLibInternalMmioWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  )
{
  *(volatile UINT32 *)Address = Value;
}
