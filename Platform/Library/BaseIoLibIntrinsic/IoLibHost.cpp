/** @file
  Port and memory-mapped I/O for the host build: the emulated buses behind
  gHostCpuPort. Without a processor, reads see an undriven bus (all ones) and
  writes are dropped. MMIO is never dereferenced on the host.
**/
#include <Base.h>
#include <Host/HostCpuPort.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>

STATIC
UINT32
HostIoRead (
  IN UINTN  Port,
  IN UINT8  Width
  )
{
  if (gHostCpuPort == NULL) {
    return (Width >= 4) ? 0xFFFFFFFF : ((1U << (Width * 8)) - 1);
  }

  return gHostCpuPort->IoRead (gHostCpuPort->Context, (UINT16)Port, Width);
}

STATIC
VOID
HostIoWrite (
  IN UINTN   Port,
  IN UINT8   Width,
  IN UINT32  Value
  )
{
  if (gHostCpuPort != NULL) {
    gHostCpuPort->IoWrite (gHostCpuPort->Context, (UINT16)Port, Width, Value);
  }
}

extern "C" {

UINT8
EFIAPI
IoRead8 (
  IN UINTN  Port
  )
{
  return (UINT8)HostIoRead (Port, 1);
}

UINT8
EFIAPI
IoWrite8 (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  HostIoWrite (Port, 1, Value);
  return Value;
}

UINT16
EFIAPI
IoRead16 (
  IN UINTN  Port
  )
{
  ASSERT ((Port & 1) == 0);
  return (UINT16)HostIoRead (Port, 2);
}

UINT16
EFIAPI
IoWrite16 (
  IN UINTN   Port,
  IN UINT16  Value
  )
{
  ASSERT ((Port & 1) == 0);
  HostIoWrite (Port, 2, Value);
  return Value;
}

UINT32
EFIAPI
IoRead32 (
  IN UINTN  Port
  )
{
  ASSERT ((Port & 3) == 0);
  return HostIoRead (Port, 4);
}

UINT32
EFIAPI
IoWrite32 (
  IN UINTN   Port,
  IN UINT32  Value
  )
{
  ASSERT ((Port & 3) == 0);
  HostIoWrite (Port, 4, Value);
  return Value;
}

UINT32
EFIAPI
MmioRead32 (
  IN UINTN  Address
  )
{
  ASSERT ((Address & 3) == 0);
  if (gHostCpuPort == NULL) {
    return 0xFFFFFFFF;
  }

  return gHostCpuPort->MmioRead (gHostCpuPort->Context, Address, 4);
}

UINT32
EFIAPI
MmioWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  )
{
  ASSERT ((Address & 3) == 0);
  if (gHostCpuPort != NULL) {
    gHostCpuPort->MmioWrite (gHostCpuPort->Context, Address, 4, Value);
  }

  return Value;
}

}
