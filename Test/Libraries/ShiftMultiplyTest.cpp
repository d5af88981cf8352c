// 64-bit shifts and multiply of the module across the whole word; a shift by
// 64 or more asserts and gives 0.
#include "LibraryFixture.h"

#include <Library/BaseLib.h>

namespace emu::test {
namespace {

using ShiftMultiplyTest = LibraryTest;

TEST_F(ShiftMultiplyTest, ShiftsCoverTheWholeWord) {
  // With a processor attached, a failed assertion of the module shows up in Cpu.Breakpoints, which
  // the loop counts.
  Module.Attach(Cpu);
  auto *Left = MODULE_FUNCTION(Module, LShiftU64);
  auto *Right = MODULE_FUNCTION(Module, RShiftU64);
  // The two last rows tell a checked count from a bare x64 shift, which uses only the low six
  // bits: 64 would act as 0 and leave the operand, 200 would act as 8.
  const struct {
    UINT64 Operand;
    UINTN Count;
    UINT64 Left;
    UINT64 Right;
  } Rows[] = {
      {0x1, 0, 0x1, 0x1},
      {0x1, 1, 0x2, 0x0},
      {0x1, 31, 0x80000000ULL, 0x0},
      {0x1, 32, 0x100000000ULL, 0x0},
      {0x1, 63, 0x8000000000000000ULL, 0x0},
      {0x8000000000000001ULL, 1, 0x2, 0x4000000000000000ULL},
      {0x8000000000000000ULL, 63, 0x0, 0x1},
      {0xFFFFFFFFFFFFFFFFULL, 32, 0xFFFFFFFF00000000ULL, 0x00000000FFFFFFFFULL},
      {0x0123456789ABCDEFULL, 4, 0x123456789ABCDEF0ULL, 0x00123456789ABCDEULL},
      // Beyond the word: an assertion each, and nothing left.
      {0x1, 64, 0x0, 0x0},
      {0x8000000000000000ULL, 200, 0x0, 0x0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(::testing::Message() << "0x" << std::hex << Row.Operand << " by " << std::dec << Row.Count);
    // Cleared for each row so that the count below belongs to that row alone.
    Cpu.Breakpoints.clear();
    EXPECT_EQ(Left(Row.Operand, Row.Count), Row.Left);
    EXPECT_EQ(Right(Row.Operand, Row.Count), Row.Right);
    // One assertion from each direction makes 2. A count of 63 is the last that passes without
    // any.
    EXPECT_EQ(Cpu.Breakpoints.size(), Row.Count >= 64 ? 2u : 0u);
  }
}

TEST_F(ShiftMultiplyTest, MultiplyKeepsTheLow64Bits) {
  auto *Multiply = MODULE_FUNCTION(Module, MultU64x32);
  // The first product is the largest 64-bit value and just fits; the second is 2 to the 64th, of
  // which the low 64 bits are 0.
  const struct {
    UINT64 Multiplicand;
    UINT32 Multiplier;
    UINT64 Product;
  } Rows[] = {
      {0x100000001ULL, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFULL},
      {0x8000000000000000ULL, 2, 0x0},
  };
  for (const auto &Row : Rows) {
    EXPECT_EQ(Multiply(Row.Multiplicand, Row.Multiplier), Row.Product) << "0x" << std::hex << Row.Multiplicand << " * 0x" << Row.Multiplier;
  }
}

} // namespace
} // namespace emu::test
