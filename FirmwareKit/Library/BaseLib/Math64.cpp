/** @file
  64-bit shifts and multiplication. A shift by 64 or more asserts and gives 0,
  the mathematical result, so the outcome does not depend on how a processor
  masks the count.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

extern "C" {

/**
  Shifts a 64-bit value left, filling with zeros.

  @param[in] Operand  The value to shift.
  @param[in] Count    The number of bits; must be below 64.

  @return Operand << Count, or 0 when Count is 64 or more.
**/
UINT64
EFIAPI
LShiftU64 (
  IN UINT64  Operand,
  IN UINTN   Count
  )
{
  ASSERT (Count < 64);
  if (Count >= 64) {
    return 0;
  }

  return Operand << Count;
}

/**
  Shifts a 64-bit value right, filling with zeros.

  @param[in] Operand  The value to shift.
  @param[in] Count    The number of bits; must be below 64.

  @return Operand >> Count, or 0 when Count is 64 or more.
**/
UINT64
EFIAPI
RShiftU64 (
  IN UINT64  Operand,
  IN UINTN   Count
  )
{
  ASSERT (Count < 64);
  if (Count >= 64) {
    return 0;
  }

  return Operand >> Count;
}

/**
  Multiplies a 64-bit value by a 32-bit one.

  @param[in] Multiplicand  The 64-bit factor.
  @param[in] Multiplier    The 32-bit factor.

  @return The low 64 bits of the product.
**/
UINT64
EFIAPI
MultU64x32 (
  IN UINT64  Multiplicand,
  IN UINT32  Multiplier
  )
{
  return Multiplicand * Multiplier;
}

}
