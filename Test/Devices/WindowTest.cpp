/*
 * Drives the register window as a bus device and compares what it did with the machine's own view
 * of the same window: two mirrors hold what is written, an ignored write is logged, and a narrow
 * access works but leaves a note.
 */
#include "BoardFixture.h"

#include <gtest/gtest.h>

namespace emu::test {
namespace {

TEST(RegisterWindow, MirrorsHoldTheirValuesAndOtherOffsetsReadZero) {
  BoardConfig Config;
  Config.RangeMirror = 0xFFFFFFFF;
  Config.EnableMirror = 0x00000000;
  BoardFixture F(Config);
  ASSERT_EQ(F.Mapped.size(), 1u);
  MmioDevice &Window = *F.Mapped[0].Device;
  RegisterWindow &Back = *F.Machine->Window();

  EXPECT_EQ(Window.MmioRead(0xEF2770, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Window.MmioRead(0xEF2774, 4), 0x00000000u);
  Window.MmioWrite(0xEF2770, 4, 0xFFFFFC98);
  Window.MmioWrite(0xEF2774, 4, 0x0000000B);
  EXPECT_EQ(Back.RangeMirror(), 0xFFFFFC98u);
  EXPECT_EQ(Back.EnableMirror(), 0x0000000Bu);
  // Only the read made through the device counts; the direct RangeMirror() call above does not.
  EXPECT_EQ(Back.RangeMirrorReads(), 1u);
  EXPECT_TRUE(Back.Notes().Empty());

  EXPECT_EQ(Window.MmioRead(0xEF2778, 4), 0u);
  Window.MmioWrite(0x000010, 4, 0x1234);
  EXPECT_EQ(Window.MmioRead(0x000010, 4), 0u);
  EXPECT_TRUE(Back.Notes().Contains("ignored"));
  // The ignored write is recorded too, after the two mirror writes.
  ASSERT_EQ(Back.Writes().size(), 3u);
  EXPECT_EQ(Back.Writes()[2].Offset, 0x10u);
  EXPECT_EQ(Back.Writes()[2].Value, 0x1234u);
}

TEST(RegisterWindow, NarrowAccessReachesTheBytesItCovers) {
  BoardConfig Config;
  Config.RangeMirror = 0x11223344;
  BoardFixture F(Config);
  MmioDevice &Window = *F.Mapped[0].Device;
  // Little-endian: 0x11223344 lies as 44 33 22 11, so offset 1 holds 0x33.
  EXPECT_EQ(Window.MmioRead(0xEF2771, 1), 0x33u);
  EXPECT_EQ(Window.MmioRead(0xEF2772, 2), 0x1122u);
  Window.MmioWrite(0xEF2770, 1, 0xAA);
  EXPECT_EQ(F.Machine->Window()->RangeMirror(), 0x112233AAu);
  EXPECT_TRUE(F.Machine->Window()->Notes().Contains("registers are 32-bit"));
}

} // namespace
} // namespace emu::test
