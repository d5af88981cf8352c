/*
 * Exercises the Super I/O chip through its index port 0x4E and data port 0x4F: an index write
 * picks a register, and the next data access reads or writes it. Registers such as 0x30 belong to
 * whichever logical device was last selected through register 0x07, so the order of the pairs
 * matters. Expected results are read back through the ports and from the chip object, which logs
 * writes, ignored accesses and notes.
 */
#include "BoardFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <utility>
#include <vector>

namespace emu::test {
namespace {

constexpr uint16_t kIndex = 0x4E;
constexpr uint16_t kData = 0x4F;

TEST(SuperIo, IndexDataProtocolReachesTheSelectedLogicalDevice) {
  BoardConfig Config;
  Config.SuperIoChipId = 0x1234;
  Config.SuperIoActivate[3] = 0x01;
  Config.SuperIoActivate[2] = 0x81;
  BoardFixture F(Config);
  SuperIo &Chip = *F.Machine->SuperIoChip();

  // The 16-bit chip ID is read as two bytes: 0x1234 gives 0x12 at register 0x20 and 0x34 at 0x21.
  F.Out8(kIndex, 0x20);
  EXPECT_EQ(F.In8(kData), 0x12);
  F.Out8(kIndex, 0x21);
  EXPECT_EQ(F.In8(kData), 0x34);

  F.Out8(kIndex, 0x07);
  F.Out8(kData, 0x03);
  F.Out8(kIndex, 0x30);
  EXPECT_EQ(F.In8(kData), 0x01);
  F.Out8(kIndex, 0x07);
  F.Out8(kData, 0x02);
  F.Out8(kIndex, 0x30);
  EXPECT_EQ(F.In8(kData), 0x81); // the whole byte, not just bit 0
  EXPECT_EQ(Chip.SelectedDevice(), 0x02);
}

// Powered on outside configuration mode, the chip answers nothing until the
// entry key (0x87 twice in a row to the index port); 0xAA leaves again.
TEST(SuperIo, OutsideConfigurationModeOnlyTheEntryKeyIsHeard) {
  BoardConfig Config;
  Config.SuperIoChipId = 0x1234;
  Config.SuperIoConfigMode = false;
  BoardFixture F(Config);
  SuperIo &Chip = *F.Machine->SuperIoChip();

  // These four accesses are ignored: no device gets selected and the read returns 0xFF instead of
  // the ID byte 0x12.
  F.Out8(kIndex, 0x07);
  F.Out8(kData, 0x03);
  F.Out8(kIndex, 0x20);
  EXPECT_EQ(F.In8(kData), 0xFF);
  EXPECT_EQ(Chip.SelectedDevice(), 0x00);
  EXPECT_TRUE(Chip.Writes().empty());
  F.Out8(kIndex, 0x87);
  F.Out8(kIndex, 0x20); // the key broken: still outside
  // The broken attempt leaves no credit, so both key bytes are written again.
  F.Out8(kIndex, 0x87);
  F.Out8(kIndex, 0x87);
  EXPECT_TRUE(Chip.InConfigMode());
  F.Out8(kIndex, 0x20);
  EXPECT_EQ(F.In8(kData), 0x12);
  F.Out8(kIndex, 0xAA);
  EXPECT_FALSE(Chip.InConfigMode());
  EXPECT_EQ(F.In8(kIndex), 0xFF);
  // Four accesses before the key, the 0x20 that broke it and the index read after 0xAA; the 0x87
  // writes are not counted.
  EXPECT_EQ(Chip.IgnoredAccesses(), 6u);
  // Among the notes (the decode is never opened here, which is noted too).
  const std::vector<std::string> Notes = F.Machine->NoteLines();
  EXPECT_NE(std::find(Notes.begin(), Notes.end(),
                      "super-io: 6 accesses to ports 0x4E/0x4F found the chip outside its configuration mode and went "
                      "unanswered (writes ignored, reads 0xFF); the entry key was written 1 time"),
            Notes.end());
}

TEST(SuperIo, PlacingTwoSerialPortsIsLoggedInOrder) {
  BoardFixture F;
  SuperIo &Chip = *F.Machine->SuperIoChip();
  const std::vector<std::pair<uint8_t, uint8_t>> Pairs = {
      {0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
      {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01},
  };
  for (auto [Reg, Value] : Pairs) {
    F.Out8(kIndex, Reg);
    F.Out8(kData, Value);
  }
  EXPECT_EQ(Chip.IoBase(3), 0x3F8);
  EXPECT_EQ(Chip.Irq(3), 4);
  EXPECT_EQ(Chip.Activate(3), 0x01);
  EXPECT_EQ(Chip.IoBase(2), 0x2F8);
  EXPECT_EQ(Chip.Irq(2), 3);
  EXPECT_EQ(Chip.Activate(2), 0x01);
  EXPECT_EQ(Chip.Activate(1), 0x00);
  // The log has one entry per register written, not per port access: 20 port writes make 10
  // entries.
  ASSERT_EQ(Chip.Writes().size(), Pairs.size());
  for (size_t I = 0; I < Pairs.size(); ++I) {
    EXPECT_EQ(Chip.Writes()[I].Register, Pairs[I].first) << I;
    EXPECT_EQ(Chip.Writes()[I].Value, Pairs[I].second) << I;
  }
  EXPECT_TRUE(Chip.Notes().Empty());
}

TEST(SuperIo, OddAccessesAreAnsweredAndNoted) {
  BoardFixture F;
  SuperIo &Chip = *F.Machine->SuperIoChip();
  F.Out8(kIndex, 0x20);
  F.Out8(kData, 0x00); // chip ID is read-only
  // Register 0x20 still gives the high byte of the default ID, so the write of 0x00 changed
  // nothing.
  EXPECT_EQ(F.In8(kData), SuperIo::kDefaultChipId >> 8);
  F.Out8(kIndex, 0x07);
  F.Out8(kData, 0x1F); // no such logical device
  F.Out8(kIndex, 0x30);
  EXPECT_EQ(F.In8(kData), 0xFF);
  // Three accesses are out of the ordinary: the ID write, the selection of 0x1F and the read under
  // it.
  EXPECT_EQ(Chip.Notes().Count(), 3u);
}

TEST(SuperIo, AbsentChipReadsOpenBus) {
  BoardConfig Config;
  Config.SuperIoPresent = false;
  BoardFixture F(Config);
  // An absent chip is a null pointer, so code that uses SuperIoChip() must check it when the
  // configuration can leave the chip out.
  EXPECT_EQ(F.Machine->SuperIoChip(), nullptr);
  F.Out8(kIndex, 0x30);
  EXPECT_EQ(F.In8(kData), 0xFF);
  EXPECT_EQ(F.In8(kIndex), 0xFF);
}

} // namespace
} // namespace emu::test
