/** @file
  Port and memory-mapped I/O for the image: in/out instructions and volatile
  loads and stores.
**/
#include <Base.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>

extern "C" {

UINT8
EFIAPI
IoRead8 (
  IN UINTN  Port
  )
{
  UINT8  Value;

  // The "Nd" constraint lets a constant port up to 255 be encoded in the instruction; other ports
  // go through DX. The cast keeps the low 16 bits.
  __asm__ volatile ("inb %w1, %b0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT8
EFIAPI
IoWrite8 (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  __asm__ volatile ("outb %b0, %w1" :: "a" (Value), "Nd" ((UINT16)Port));
  return Value;
}

UINT16
EFIAPI
IoRead16 (
  IN UINTN  Port
  )
{
  UINT16  Value;

  // Ports must be naturally aligned: 0x72 passes here, 0x71 asserts.
  ASSERT ((Port & 1) == 0);
  __asm__ volatile ("inw %w1, %w0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT16
EFIAPI
IoWrite16 (
  IN UINTN   Port,
  IN UINT16  Value
  )
{
  ASSERT ((Port & 1) == 0);
  __asm__ volatile ("outw %w0, %w1" :: "a" (Value), "Nd" ((UINT16)Port));
  return Value;
}

UINT32
EFIAPI
IoRead32 (
  IN UINTN  Port
  )
{
  UINT32  Value;

  ASSERT ((Port & 3) == 0);
  __asm__ volatile ("inl %w1, %0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT32
EFIAPI
IoWrite32 (
  IN UINTN   Port,
  IN UINT32  Value
  )
{
  ASSERT ((Port & 3) == 0);
  __asm__ volatile ("outl %0, %w1" :: "a" (Value), "Nd" ((UINT16)Port));
  return Value;
}

UINT32
EFIAPI
MmioRead32 (
  IN UINTN  Address
  )
{
  ASSERT ((Address & 3) == 0);
  // Volatile makes the compiler perform one load per call, never reusing an earlier value, since a
  // device register can change by itself.
  return *(volatile UINT32 *)Address;
}

UINT32
EFIAPI
MmioWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  )
{
  ASSERT ((Address & 3) == 0);
  *(volatile UINT32 *)Address = Value;
  // Echoes the argument; the register is not read back.
  return Value;
}

}
