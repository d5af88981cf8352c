// BaseMemoryLib of the module: CopyMem with overlap in both directions and
// every relative alignment, SetMem/ZeroMem, CompareMem, and the C functions
// compilers call, against the C library as the reference.
#include "LibraryFixture.h"

#include <cstring>
#include <numeric>

#include <Library/BaseMemoryLib.h>

namespace emu::test {
namespace {

using MemoryLibTest = LibraryTest;

// Large enough for the furthest copy, offset 19 plus 64 bytes, with 13 bytes left over to reveal a
// write past the end.
constexpr size_t kArena = 96;

// Gives 1, 2, 3 and so on up to 96: distinct, nonzero values, so a misplaced or cleared byte is
// visible.
std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> Bytes(kArena);
  std::iota(Bytes.begin(), Bytes.end(), uint8_t(1));
  return Bytes;
}

// The host's memmove works out the expected arena, and CopyMem and the module's memmove must each
// reproduce it from their own fresh pattern. Reusing a buffer would carry one copy's result into
// the next.
TEST_F(MemoryLibTest, CopyMemHandlesOverlapBothWaysAtEveryAlignment) {
  auto *Copy = MODULE_FUNCTION(Module, CopyMem);
  using MemmoveType = void *(void *, const void *, size_t);
  auto *Memmove = Module.Function<MemmoveType>("memmove");
  // Destination and source offsets 0-9 apart in both directions, lengths
  // that do and do not reach a whole word.
  for (size_t Source = 0; Source < 20; Source++) {
    for (size_t Destination = 0; Destination < 20; Destination++) {
      for (size_t Length : {0, 1, 7, 8, 9, 16, 31, 40, 64}) {
        std::vector<uint8_t> Actual = Pattern();
        std::vector<uint8_t> Expected = Pattern();
        std::memmove(Expected.data() + Destination, Expected.data() + Source, Length);
        EXPECT_EQ(Copy(Actual.data() + Destination, Actual.data() + Source, Length), Actual.data() + Destination);
        // Compares all 96 bytes, not just the destination range, and stops the test at the first
        // mismatch.
        ASSERT_EQ(Actual, Expected) << "CopyMem from +" << Source << " to +" << Destination << ", " << Length << " bytes";

        std::vector<uint8_t> ViaC = Pattern();
        Memmove(ViaC.data() + Destination, ViaC.data() + Source, Length);
        ASSERT_EQ(ViaC, Expected) << "memmove from +" << Source << " to +" << Destination << ", " << Length << " bytes";
      }
    }
  }
}

// SetMem and memset each fill a fresh pattern; ZeroMem then clears the range SetMem filled, so
// that step relies on the SetMem check having passed.
TEST_F(MemoryLibTest, SetMemAndZeroMemFillExactlyTheirRange) {
  auto *Set = MODULE_FUNCTION(Module, SetMem);
  auto *Zero = MODULE_FUNCTION(Module, ZeroMem);
  using MemsetType = void *(void *, int, size_t);
  auto *Memset = Module.Function<MemsetType>("memset");
  for (size_t Offset = 0; Offset < 9; Offset++) {
    for (size_t Length : {0, 1, 7, 8, 9, 17, 40}) {
      std::vector<uint8_t> Expected = Pattern();
      std::memset(Expected.data() + Offset, 0xA5, Length);
      std::vector<uint8_t> Actual = Pattern();
      EXPECT_EQ(Set(Actual.data() + Offset, Length, 0xA5), Actual.data() + Offset);
      ASSERT_EQ(Actual, Expected) << "SetMem at +" << Offset << ", " << Length << " bytes";

      std::vector<uint8_t> ViaC = Pattern();
      // Only the low byte of 0x1A5 may be stored, which is the 0xA5 the reference was filled with.
      Memset(ViaC.data() + Offset, 0x1A5, Length);
      ASSERT_EQ(ViaC, Expected) << "memset takes the value's low byte";

      // Turns the fill reference into the one for ZeroMem; the bytes around the range keep their
      // pattern.
      std::memset(Expected.data() + Offset, 0, Length);
      Zero(Actual.data() + Offset, Length);
      ASSERT_EQ(Actual, Expected) << "ZeroMem at +" << Offset << ", " << Length << " bytes";
    }
  }
}

TEST_F(MemoryLibTest, CompareMemGivesTheDifferenceOfTheFirstUnequalBytes) {
  auto *Compare = MODULE_FUNCTION(Module, CompareMem);
  using MemcmpType = int(const void *, const void *, size_t);
  auto *Memcmp = Module.Function<MemcmpType>("memcmp");
  // The arrays first differ at index 3, where Left is larger, and again at index 4, where Right is
  // larger. A comparison that ran on to the last byte would give 5 - 9 = -4 instead of 128 - 1 =
  // 127.
  const uint8_t Left[] = {1, 2, 3, 0x80, 5};
  const uint8_t Right[] = {1, 2, 3, 0x01, 9};
  // Length 3 ends just before the first difference, so reading one byte too many would show.
  EXPECT_EQ(Compare(Left, Right, 3), 0);
  EXPECT_EQ(Compare(Left, Right, 5), 0x80 - 0x01) << "bytes compare as unsigned";
  EXPECT_EQ(Compare(Right, Left, 5), 0x01 - 0x80);
  EXPECT_EQ(Compare(Left, Right, 0), 0);
  EXPECT_EQ(Compare(Left, Left, 5), 0);
  // For memcmp only the sign is fixed by the C standard, so no exact value is expected.
  EXPECT_GT(Memcmp(Left, Right, 5), 0);
  EXPECT_LT(Memcmp(Right, Left, 5), 0);
  EXPECT_EQ(Memcmp(Left, Right, 3), 0);
}

TEST_F(MemoryLibTest, MemcpyCopiesLargeBuffers) {
  using MemcpyType = void *(void *, const void *, size_t);
  auto *Memcpy = Module.Function<MemcpyType>("memcpy");
  std::vector<uint8_t> Source(4099);
  // The values wrap after 255 and are mostly nonzero, in contrast to the zeroed destination.
  std::iota(Source.begin(), Source.end(), uint8_t(7));
  // The extra byte in front puts the copy at offset 1, so source and destination differ in
  // alignment.
  std::vector<uint8_t> Destination(Source.size() + 1, 0);
  EXPECT_EQ(Memcpy(Destination.data() + 1, Source.data(), Source.size()), Destination.data() + 1);
  EXPECT_EQ(std::vector<uint8_t>(Destination.begin() + 1, Destination.end()), Source);
  // The byte before the copy must still hold its initial zero.
  EXPECT_EQ(Destination[0], 0);
}

} // namespace
} // namespace emu::test
