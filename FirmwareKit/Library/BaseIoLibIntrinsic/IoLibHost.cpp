/** @file
  The host build's accesses: the emulated buses behind gHostCpuPort, which
  route MMIO too, so no MMIO address is ever dereferenced on the host. With
  no processor (or no such service in it) reads see an undriven bus, all
  ones, and writes are dropped.

  The helpers below are EFIAPI like their callers and the port they call:
  a call from the Microsoft convention into System V code saves ten xmm
  registers, and the console polls LSR thousands of times a line.
**/
#include "IoLibInternal.h"

#include <Host/HostCpuPort.h>

/**
  Reads Width bytes from a port of the emulated I/O bus.

  @param[in] Port   The port; the bus sees its low 16 bits.
  @param[in] Width  1, 2 or 4.
  @param[in] Open   What an undriven bus answers at that width.

  @return The value read.
**/
STATIC
HOST_CPU_PORT_BOUNDARY
UINT32
EFIAPI
IoLibHostRead (
  IN UINTN   Port,
  IN UINT8   Width,
  IN UINT32  Open
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu == NULL) || (Cpu->IoRead == NULL)) {
    return Open;
  }

  return Cpu->IoRead (Cpu->Context, (UINT16)Port, Width) & Open;
}

/**
  Writes Width bytes to a port of the emulated I/O bus.

  @param[in] Port   The port; the bus sees its low 16 bits.
  @param[in] Width  1, 2 or 4.
  @param[in] Value  The value.
**/
STATIC
HOST_CPU_PORT_BOUNDARY
VOID
EFIAPI
IoLibHostWrite (
  IN UINTN   Port,
  IN UINT8   Width,
  IN UINT32  Value
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu != NULL) && (Cpu->IoWrite != NULL)) {
    Cpu->IoWrite (Cpu->Context, (UINT16)Port, Width, Value);
  }
}

/**
  Reads a byte from the emulated I/O bus.

  @param[in] Port  The port.

  @return The byte read; 0xFF with no processor.
**/
UINT8
EFIAPI
IoLibInternalRead8 (
  IN UINTN  Port
  )
{
  return (UINT8)IoLibHostRead (Port, 1, MAX_UINT8);
}

/**
  Writes a byte to the emulated I/O bus; dropped with no processor.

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
  IoLibHostWrite (Port, 1, Value);
}

/**
  Reads 16 bits from the emulated I/O bus.

  @param[in] Port  The port.

  @return The value read; 0xFFFF with no processor.
**/
UINT16
EFIAPI
IoLibInternalRead16 (
  IN UINTN  Port
  )
{
  return (UINT16)IoLibHostRead (Port, 2, MAX_UINT16);
}

/**
  Writes 16 bits to the emulated I/O bus; dropped with no processor.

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
  IoLibHostWrite (Port, 2, Value);
}

/**
  Reads 32 bits from the emulated I/O bus.

  @param[in] Port  The port.

  @return The value read; 0xFFFFFFFF with no processor.
**/
UINT32
EFIAPI
IoLibInternalRead32 (
  IN UINTN  Port
  )
{
  return IoLibHostRead (Port, 4, MAX_UINT32);
}

/**
  Writes 32 bits to the emulated I/O bus; dropped with no processor.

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
  IoLibHostWrite (Port, 4, Value);
}

/**
  Reads a 32-bit register through the emulated memory bus.

  @param[in] Address  The register's physical address.

  @return The value read; all ones with no processor.
**/
HOST_CPU_PORT_BOUNDARY
UINT32
IoLibInternalMmioRead32 (
  IN UINTN  Address
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu == NULL) || (Cpu->MmioRead == NULL)) {
    return MAX_UINT32;
  }

  return Cpu->MmioRead (Cpu->Context, Address, 4);
}

/**
  Writes a 32-bit register through the emulated memory bus.

  @param[in] Address  The register's physical address.
  @param[in] Value    The value.
**/
HOST_CPU_PORT_BOUNDARY
VOID
IoLibInternalMmioWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  )
{
  HOST_CPU_PORT  *Cpu;

  Cpu = gHostCpuPort;
  if ((Cpu != NULL) && (Cpu->MmioWrite != NULL)) {
    Cpu->MmioWrite (Cpu->Context, Address, 4, Value);
  }
}
