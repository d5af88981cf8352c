/** @file
  TEST ONLY, never linked into the shipped module: the console as it ships,
  with a store put in front of every write to an address far above the
  emulated machine's memory, where nothing is mapped.
**/
#include <Uefi.h>

extern "C" {

//
// 80 TiB: above all the emulated memory, below the host's own mappings, and
// where an address sanitizer keeps application memory, so the store itself
// faults rather than the check of its shadow.
//
volatile UINT64  mFarAddress = 0x500000000000ULL;

UINTN
EFIAPI
__real_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  );

//
// Its own frame on either form, for the report to name.
//
__attribute__((noinline))
VOID
EFIAPI
StoreFarAway (
  VOID
  )
{
  *(volatile UINT32 *)(UINTN)mFarAddress = 0x5A5A5A5A;
}

UINTN
EFIAPI
__wrap_SerialPortWrite (
  IN UINT8  *Buffer,
  IN UINTN  NumberOfBytes
  )
{
  StoreFarAway ();
  return __real_SerialPortWrite (Buffer, NumberOfBytes);
}

}
