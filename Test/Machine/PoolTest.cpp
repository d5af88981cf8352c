// The pool as its callers see it: where blocks land as others are freed,
// when it runs out, and what a corrupted guard reports.
#include "Bus/AccessTrace.h"
#include "Bus/VirtualClock.h"
#include "Core/MemoryLayout.h"
#include "Core/Pool.h"
#include "Memory/PhysicalMemory.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

constexpr uint64_t kBase = layout::kScratchBase;
constexpr uint64_t kSize = 0x1000;

struct PoolTest : ::testing::Test {
  VirtualClock Clock;
  AccessTrace Trace;
  PhysicalMemory Memory{Clock, Trace};
  Pool P{"test pool", kBase, kSize};
};

// Block spans, guards included: 36 bytes take 56, 100 take 120, 8 take 24.
TEST_F(PoolTest, FreedNeighboursJoinAndTheFirstHoleThatFitsIsUsed) {
  uint64_t A = P.Allocate(36), B = P.Allocate(100), C = P.Allocate(8);
  EXPECT_EQ(A, kBase + 8);
  EXPECT_EQ(B, kBase + 64);
  EXPECT_EQ(C, kBase + 184);

  ASSERT_EQ(P.Free(B), Pool::FreeResult::Freed);
  EXPECT_EQ(P.Allocate(36), B) << "the first hole big enough, not the end";
  ASSERT_EQ(P.Free(B), Pool::FreeResult::Freed);
  ASSERT_EQ(P.Free(A), Pool::FreeResult::Freed);
  // 160 bytes need 176: only A's and B's spans joined hold them.
  EXPECT_EQ(P.Allocate(160), A);
  ASSERT_EQ(P.Free(A), Pool::FreeResult::Freed);

  // Freeing the block between two holes leaves one hole: the whole pool.
  ASSERT_EQ(P.Free(C), Pool::FreeResult::Freed);
  EXPECT_EQ(P.Stats().Outstanding, 0u);
  EXPECT_EQ(P.Allocate(kSize - 16), kBase + 8);
}

TEST_F(PoolTest, RunsOutWithoutTouchingWhatIsAllocated) {
  uint64_t A = P.Allocate(kSize / 2);
  ASSERT_NE(A, 0u);
  EXPECT_EQ(P.Allocate(kSize / 2), 0u);
  EXPECT_EQ(P.Allocate(kSize + 1), 0u);
  EXPECT_EQ(P.Allocate(~0ull - 4), 0u);
  EXPECT_EQ(P.Stats().Outstanding, 1u);
  EXPECT_EQ(P.BlockSize(A), int64_t(kSize / 2));
  EXPECT_EQ(P.Free(A + 8), Pool::FreeResult::Unknown);
  EXPECT_EQ(P.Free(A), Pool::FreeResult::Freed);
  EXPECT_EQ(P.Free(A), Pool::FreeResult::Unknown);
  EXPECT_EQ(P.BlockSize(A), -1);
}

TEST_F(PoolTest, EachGuardByteIsChecked) {
  struct Row {
    const char *Name;
    int64_t Offset; // from the block's address; the block is 13 bytes
    const char *Report;
  };
  const Row Rows[] = {
      {"first leading", -8, "test pool: heap corruption: block 0x20000008 (13 bytes): guard byte before at 0x20000000 is 0x00"},
      {"last leading", -1, "test pool: heap corruption: block 0x20000008 (13 bytes): guard byte before at 0x20000007 is 0x00"},
      {"first trailing", 13, "test pool: heap corruption: block 0x20000008 (13 bytes): guard byte after at 0x20000015 is 0x00"},
      {"rounding", 16, "test pool: heap corruption: block 0x20000008 (13 bytes): guard byte after at 0x20000018 is 0x00"},
      {"last trailing", 23, "test pool: heap corruption: block 0x20000008 (13 bytes): guard byte after at 0x2000001f is 0x00"},
      {"intact", 0, nullptr},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    Pool Fresh{"test pool", kBase, kSize};
    uint64_t Block = Fresh.Allocate(13);
    ASSERT_EQ(Block, kBase + 8);
    *reinterpret_cast<uint8_t *>(Block + R.Offset) = 0;
    EXPECT_EQ(Fresh.Free(Block), R.Report != nullptr ? Pool::FreeResult::Corrupted : Pool::FreeResult::Freed);
    ASSERT_EQ(Fresh.Corruptions().size(), R.Report != nullptr ? 1u : 0u);
    if (R.Report != nullptr) {
      EXPECT_EQ(Fresh.Corruptions()[0], R.Report);
    }
  }
}

} // namespace
} // namespace emu
