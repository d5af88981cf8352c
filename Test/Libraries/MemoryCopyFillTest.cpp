// Copy, fill and compare of the module, under their kit names and under the C
// names the compiler emits calls to inside the module (which is linked
// without a C library and carries its own), against the C library's as the
// reference.
#include "LibraryFixture.h"

#include <cstring>
#include <numeric>

#include <Library/BaseMemoryLib.h>

namespace emu::test {
namespace {

using MemcpyType = void *(void *, const void *, size_t);
using MemsetType = void *(void *, int, size_t);
using MemcmpType = int(const void *, const void *, size_t);

using MemoryCopyFillTest = LibraryTest;

// The sweeps reach at most offset 19 plus 64 bytes, which ends at 83, so at least 13 bytes behind
// each range keep their pattern and show an overrun. The tests index from raw pointers with no
// bounds check, so a larger offset or length needs a larger arena.
constexpr size_t kArena = 96;

// Counts up from 1, so the 96 bytes of the default size are all different and none is zero: a byte
// taken from the wrong place, or cleared, cannot look right. Longer buffers wrap, with 255
// followed by 0.
std::vector<uint8_t> Pattern(size_t Size = kArena) {
  std::vector<uint8_t> Bytes(Size);
  std::iota(Bytes.begin(), Bytes.end(), uint8_t(1));
  return Bytes;
}

// Both offsets are into one buffer, which is what lets the two ranges overlap.
struct Move {
  size_t Destination;
  size_t Source;
  size_t Length;
  const char *What;
};

// Each row starts three times from a fresh pattern: once for the C library's answer, once for
// CopyMem and once for memmove. With destination 4, source 0 and length 16, a plain forward byte
// loop would overwrite byte 4 before reading it and repeat 1, 2, 3, 4; with the offsets swapped, a
// backward loop would fail in the same way. The copy therefore has to choose its direction from
// the offsets.
TEST_F(MemoryCopyFillTest, CopyMemAndMemmoveHandleOverlapBothWays) {
  auto *Copy = MODULE_FUNCTION(Module, CopyMem);
  auto *Memmove = Module.Function<MemcpyType>("memmove");
  std::vector<Move> Moves = {
      {20, 0, 10, "apart"},
      {4, 0, 16, "destination above source, overlapping"},
      {0, 4, 16, "destination below source, overlapping"},
      {1, 0, 39, "overlap by all but one byte, upwards"},
      {0, 1, 39, "overlap by all but one byte, downwards"},
      {8, 8, 16, "same buffer"},
      {3, 9, 0, "nothing"},
  };
  // Every relative alignment up to 19 bytes apart in both directions, with
  // lengths that do and do not reach a whole word.
  for (size_t Source = 0; Source < 20; Source++) {
    for (size_t Destination = 0; Destination < 20; Destination++) {
      // At length 64 every pair of offsets overlaps, as they are at most 19 apart.
      for (size_t Length : {0, 1, 7, 8, 9, 16, 31, 40, 64}) {
        Moves.push_back({Destination, Source, Length, "alignment sweep"});
      }
    }
  }
  for (const Move &Row : Moves) {
    SCOPED_TRACE(::testing::Message() << Row.What << ": from +" << Row.Source << " to +" << Row.Destination << ", " << Row.Length
                                      << " bytes");
    std::vector<uint8_t> Expected = Pattern();
    // The reference has to be memmove, since memcpy is undefined for overlapping ranges.
    std::memmove(Expected.data() + Row.Destination, Expected.data() + Row.Source, Row.Length);

    std::vector<uint8_t> Kit = Pattern();
    EXPECT_EQ(Copy(Kit.data() + Row.Destination, Kit.data() + Row.Source, Row.Length), Kit.data() + Row.Destination);
    // The whole arena is compared, so a byte changed outside the destination range fails too.
    // ASSERT ends the test at the first bad row instead of reporting thousands.
    ASSERT_EQ(Kit, Expected) << "CopyMem";

    std::vector<uint8_t> C = Pattern();
    EXPECT_EQ(Memmove(C.data() + Row.Destination, C.data() + Row.Source, Row.Length), C.data() + Row.Destination);
    ASSERT_EQ(C, Expected) << "memmove";
  }
  EXPECT_EQ(Copy(nullptr, nullptr, 0), nullptr) << "a copy of nothing takes NULL buffers";
}

// Source and destination are separate buffers here, because memcpy makes no promise about overlap.
TEST_F(MemoryCopyFillTest, MemcpyCopiesExactlyTheBytesAsked) {
  auto *Memcpy = Module.Function<MemcpyType>("memcpy");
  const struct {
    size_t Offset;
    size_t Length;
  } Rows[] = {
      {2, 30},
      // Several pages, to an odd address.
      {1, 4099},
  };
  for (const auto &Row : Rows) {
    const std::vector<uint8_t> Source = Pattern(Row.Length);
    // Offset zero bytes lie in front of the copy and 8 behind it. For the first row that is 2 + 30
    // + 8 = 40 bytes, and comparing all of them catches writes on either side.
    std::vector<uint8_t> Expected(Row.Offset + Row.Length + 8, 0);
    std::memcpy(Expected.data() + Row.Offset, Source.data(), Row.Length);
    std::vector<uint8_t> Destination(Expected.size(), 0);
    EXPECT_EQ(Memcpy(Destination.data() + Row.Offset, Source.data(), Row.Length), Destination.data() + Row.Offset);
    EXPECT_EQ(Destination, Expected) << Row.Length << " bytes to +" << Row.Offset;
  }
}

TEST_F(MemoryCopyFillTest, FillsStayInsideTheirRange) {
  auto *Set = MODULE_FUNCTION(Module, SetMem);
  auto *Zero = MODULE_FUNCTION(Module, ZeroMem);
  auto *Memset = Module.Function<MemsetType>("memset");
  // Value goes to SetMem and to the reference, MemsetValue to memset. Both must have the same low
  // byte, as 0xEE and 0x12EE do, or one expected buffer could not serve both.
  struct Fill {
    size_t Offset;
    size_t Length;
    UINT8 Value;
    // memset stores its value converted to unsigned char.
    int MemsetValue;
  };
  std::vector<Fill> Fills = {{5, 10, 0xEE, 0x12EE}};
  for (size_t Offset = 0; Offset < 9; Offset++) {
    for (size_t Length : {0, 1, 7, 8, 9, 17, 40}) {
      Fills.push_back({Offset, Length, 0xA5, 0x1A5});
    }
  }
  for (const Fill &Row : Fills) {
    SCOPED_TRACE(::testing::Message() << Row.Length << " bytes at +" << Row.Offset);
    std::vector<uint8_t> Expected = Pattern();
    std::memset(Expected.data() + Row.Offset, Row.Value, Row.Length);

    std::vector<uint8_t> Kit = Pattern();
    // SetMem takes the length before the value, memset the value before the length.
    EXPECT_EQ(Set(Kit.data() + Row.Offset, Row.Length, Row.Value), Kit.data() + Row.Offset);
    ASSERT_EQ(Kit, Expected) << "SetMem";

    std::vector<uint8_t> C = Pattern();
    EXPECT_EQ(Memset(C.data() + Row.Offset, Row.MemsetValue, Row.Length), C.data() + Row.Offset);
    ASSERT_EQ(C, Expected) << "memset";

    // Expected and Kit still hold the fill checked above, and neither the fill values nor the
    // pattern contain a zero. Each zero in the range must therefore come from ZeroMem.
    std::memset(Expected.data() + Row.Offset, 0, Row.Length);
    EXPECT_EQ(Zero(Kit.data() + Row.Offset, Row.Length), Kit.data() + Row.Offset);
    ASSERT_EQ(Kit, Expected) << "ZeroMem";
  }
}

// CompareMem is held to the exact difference, memcmp only to its sign, because the C standard
// leaves the size of its result open. For 0x80 against 0x01 the unsigned difference is 128 - 1 =
// 127; read as signed characters it would be -128 - 1 = -129 and turn the order round.
TEST_F(MemoryCopyFillTest, ComparisonsTreatBytesAsUnsignedAndStopAtTheLength) {
  auto *Compare = MODULE_FUNCTION(Module, CompareMem);
  auto *Memcmp = Module.Function<MemcmpType>("memcmp");
  const struct {
    const char *Left;
    const char *Right;
    size_t Length;
    // The first differing byte of the left minus that of the right.
    INTN Difference;
  } Rows[] = {
      {"abcd", "abcd", 4, 0},
      {"abcd", "abce", 4, 'd' - 'e'},
      {"abce", "abcd", 4, 'e' - 'd'},
      {"abcd", "abce", 3, 0},
      {"\x80", "\x01", 1, 0x7F},
      {"\x01", "\xFF", 1, -0xFE},
      {"x", "y", 0, 0},
      {"\x01\x02\x03\x80\x05", "\x01\x02\x03\x01\x09", 5, 0x80 - 0x01},
      {"\x01\x02\x03\x01\x09", "\x01\x02\x03\x80\x05", 5, 0x01 - 0x80},
      {"\x01\x02\x03\x80\x05", "\x01\x02\x03\x01\x09", 3, 0},
  };
  for (const auto &Row : Rows) {
    // The strings are built with an explicit length, so the trace shows just the bytes being
    // compared.
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(std::string(Row.Left, Row.Length)) << " against "
                                      << ::testing::PrintToString(std::string(Row.Right, Row.Length)));
    EXPECT_EQ(Compare(Row.Left, Row.Right, Row.Length), Row.Difference);
    const int C = Memcmp(Row.Left, Row.Right, Row.Length);
    // Together the two checks also cover equality: with a Difference of 0 both right sides are
    // false, so memcmp has to return 0.
    EXPECT_EQ(C < 0, Row.Difference < 0) << "memcmp";
    EXPECT_EQ(C > 0, Row.Difference > 0) << "memcmp";
  }
}

} // namespace
} // namespace emu::test
