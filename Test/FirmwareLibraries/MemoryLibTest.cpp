// Copy, fill and compare, under their kit names and under the C names the
// compiler emits calls to inside the module.
#include <Base.h>
#include <Library/BaseMemoryLib.h>

#include "FirmwareModule.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <numeric>

namespace emu::test {
namespace {

// The module's own C functions, not the process's: the module is linked
// without a C library and must carry them itself.
using MemCopyFunction = void *(void *, const void *, size_t);
using MemSetFunction = void *(void *, int, size_t);
using MemCompareFunction = int(const void *, const void *, size_t);

// Long enough for every row of kMoves; the longest reach is 1 + 39 = 40, the very last byte.
constexpr size_t kArena = 40;
using Arena = std::array<UINT8, kArena>;

// Fills the arena with 1 to 40. All bytes differ and none is zero, so a byte that is moved to the
// wrong place, skipped or cleared shows in a comparison.
Arena Pattern() {
  Arena A;
  std::iota(A.begin(), A.end(), UINT8{1});
  return A;
}

struct Move {
  size_t Destination;
  size_t Source;
  size_t Length;
  const char *Case;
};

// Both Source + Length and Destination + Length have to stay within kArena. The overlapping rows
// come in pairs because a copy that runs in one fixed direction gets one of the two wrong: moving
// 16 bytes from 0 to 4 front to back would overwrite bytes 4 to 15 before reading them.
const Move kMoves[] = {
    {20, 0, 10, "apart"},
    {4, 0, 16, "destination above source, overlapping"},
    {0, 4, 16, "destination below source, overlapping"},
    {1, 0, 39, "overlap by all but one byte, upwards"},
    {0, 1, 39, "overlap by all but one byte, downwards"},
    {8, 8, 16, "same buffer"},
    {3, 9, 0, "nothing"},
};

class MemoryLib : public ::testing::Test {
protected:
  // Looks up every function before each test. A missing one fails the ASSERT, and googletest then
  // skips the test body, so the tests can call through the pointers unchecked.
  void SetUp() override {
    Copy = FIRMWARE_FUNCTION(CopyMem);
    Set = FIRMWARE_FUNCTION(SetMem);
    Zero = FIRMWARE_FUNCTION(ZeroMem);
    Compare = FIRMWARE_FUNCTION(CompareMem);
    CMemcpy = FirmwareFunction<MemCopyFunction>("memcpy");
    CMemmove = FirmwareFunction<MemCopyFunction>("memmove");
    CMemset = FirmwareFunction<MemSetFunction>("memset");
    CMemcmp = FirmwareFunction<MemCompareFunction>("memcmp");
    for (void *Symbol : {reinterpret_cast<void *>(Copy), reinterpret_cast<void *>(Set), reinterpret_cast<void *>(Zero),
                         reinterpret_cast<void *>(Compare), reinterpret_cast<void *>(CMemcpy),
                         reinterpret_cast<void *>(CMemmove), reinterpret_cast<void *>(CMemset),
                         reinterpret_cast<void *>(CMemcmp)}) {
      ASSERT_NE(Symbol, nullptr) << FirmwareModuleError();
    }
  }

  decltype(CopyMem) *Copy = nullptr;
  decltype(SetMem) *Set = nullptr;
  decltype(ZeroMem) *Zero = nullptr;
  decltype(CompareMem) *Compare = nullptr;
  // These four are typed by the plain aliases above, not from a kit header, so they are called in
  // the compiler's default convention.
  MemCopyFunction *CMemcpy = nullptr;
  MemCopyFunction *CMemmove = nullptr;
  MemSetFunction *CMemset = nullptr;
  MemCompareFunction *CMemcmp = nullptr;
};

TEST_F(MemoryLib, CopyMemAndMemmoveHandleOverlapBothWays) {
  for (const Move &Row : kMoves) {
    Arena Expected = Pattern();
    // The process's own memmove supplies the reference result on an identical arena.
    std::memmove(Expected.data() + Row.Destination, Expected.data() + Row.Source, Row.Length);

    Arena Kit = Pattern();
    // The return value has to be the destination, not the source or the end of the copy.
    EXPECT_EQ(Copy(Kit.data() + Row.Destination, Kit.data() + Row.Source, Row.Length), Kit.data() + Row.Destination)
        << Row.Case;
    EXPECT_EQ(Kit, Expected) << "CopyMem, " << Row.Case;

    Arena C = Pattern();
    EXPECT_EQ(CMemmove(C.data() + Row.Destination, C.data() + Row.Source, Row.Length), C.data() + Row.Destination)
        << Row.Case;
    EXPECT_EQ(C, Expected) << "memmove, " << Row.Case;
  }
}

TEST_F(MemoryLib, MemcpyCopiesExactlyTheBytesAsked) {
  Arena Destination{};
  const Arena Source = Pattern();
  // Starting at offset 2 and copying 30 bytes leaves zeros at 0 to 1 and 32 to 39, which expose a
  // write on either side. Overlap is not tried, since memcpy does not define it.
  EXPECT_EQ(CMemcpy(Destination.data() + 2, Source.data(), 30), Destination.data() + 2);
  Arena Expected{};
  std::memcpy(Expected.data() + 2, Source.data(), 30);
  EXPECT_EQ(Destination, Expected);
}

TEST_F(MemoryLib, FillsStayInsideTheirLength) {
  Arena A = Pattern();
  // SetMem takes the length before the value, the reverse of memset below.
  EXPECT_EQ(Set(A.data() + 5, 10, 0xEE), A.data() + 5);
  Arena B = Pattern();
  EXPECT_EQ(Zero(B.data() + 5, 10), B.data() + 5);
  Arena C = Pattern();
  // memset stores the value converted to unsigned char.
  EXPECT_EQ(CMemset(C.data() + 5, 0x12EE, 10), C.data() + 5);

  const Arena Original = Pattern();
  for (size_t Index = 0; Index < kArena; Index++) {
    // Ten bytes from offset 5 cover indexes 5 to 14. Everything outside must still hold the
    // pattern.
    const bool Inside = Index >= 5 && Index < 15;
    EXPECT_EQ(A[Index], Inside ? 0xEE : Original[Index]) << "SetMem, byte " << Index;
    EXPECT_EQ(B[Index], Inside ? 0x00 : Original[Index]) << "ZeroMem, byte " << Index;
    EXPECT_EQ(C[Index], Inside ? 0xEE : Original[Index]) << "memset, byte " << Index;
  }

  // A length of zero must write nothing, not even the first byte.
  Arena Untouched = Pattern();
  Set(Untouched.data(), 0, 0xEE);
  Zero(Untouched.data(), 0);
  CMemset(Untouched.data(), 0xEE, 0);
  EXPECT_EQ(Untouched, Original);
}

TEST_F(MemoryLib, ComparisonsTreatBytesAsUnsignedAndStopAtTheLength) {
  struct Row {
    const char *Left;
    const char *Right;
    size_t Length;
    INTN KitResult;  // first differing byte of the left minus that of the right
  };
  // The last characters decide whether bytes are unsigned: 0x80 against 0x01 gives 128 - 1 = 0x7F,
  // while signed bytes would give -129. For 0x01 against 0xFF the result is 1 - 255 = -0xFE, where
  // signed bytes would give 2 and reverse the order. The shortened row stops before the differing
  // byte and so compares equal.
  const Row Table[] = {
      {"abcd", "abcd", 4, 0},
      {"abcd", "abce", 4, 'd' - 'e'},
      {"abce", "abcd", 4, 'e' - 'd'},
      {"abcd", "abce", 3, 0},
      {"\x80", "\x01", 1, 0x7F},
      {"\x01", "\xFF", 1, -0xFE},
      {"x", "y", 0, 0},
  };
  for (const Row &R : Table) {
    EXPECT_EQ(Compare(R.Left, R.Right, R.Length), R.KitResult) << R.Left << " vs " << R.Right << ", " << R.Length;
    const int C = CMemcmp(R.Left, R.Right, R.Length);
    // The C function promises only the sign of its result, so its magnitude is not compared with
    // the kit's.
    EXPECT_EQ(C < 0, R.KitResult < 0) << "memcmp " << R.Left << " vs " << R.Right;
    EXPECT_EQ(C > 0, R.KitResult > 0) << "memcmp " << R.Left << " vs " << R.Right;
  }
}

TEST_F(MemoryLib, ZeroLengthCopyAcceptsNullBuffers) {
  // The result is the destination as passed, here null.
  EXPECT_EQ(Copy(nullptr, nullptr, 0), nullptr);
}

} // namespace
} // namespace emu::test
