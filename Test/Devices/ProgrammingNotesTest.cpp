// The serial decode's hardware settings, replayed on a board with one
// mistake at a time: each wrong value or order is a note, and the decode as
// asked leaves none.
#include "BoardFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace emu::test {
namespace {

// Each value after None switches on one deviation in Program or SuperIoTable; the expected note
// for it is a row in EachMistakeIsNoted.
enum class Mistake { None, DecodeValue, DecodeRead, MirrorWhole, SuperIoFirst, KeyToWrongPort, CmosReadTwice };

// Mirrors reading all ones show whether the bits outside each mask survive.
BoardConfig MirrorsAllOnes() {
  BoardConfig Config;
  Config.RangeMirror = 0xFFFFFFFF;
  Config.EnableMirror = 0xFFFFFFFF;
  return Config;
}

void SuperIoTable(BoardFixture &B, Mistake M) {
  // The key goes to 0x2E while the table below uses 0x4E/0x4F, so these two writes find no device
  // and nothing else changes.
  if (M == Mistake::KeyToWrongPort) {
    B.Out8(0x2E, 0x87);
    B.Out8(0x2E, 0x87);
  }
  // Register 0x07 selects the logical device that the following pairs configure, so it must lead
  // each group of five: device 3 at 0x3F8, then device 2 at 0x2F8.
  const uint8_t Pairs[][2] = {{0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
                              {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01}};
  for (const auto &P : Pairs) {
    B.Out8(0x4E, P[0]);
    B.Out8(0x4F, P[1]);
  }
}

// What the hook and the console do at load, with one mistake.
void Program(BoardFixture &B, Mistake M) {
  if (M == Mistake::SuperIoFirst) {
    SuperIoTable(B, M);
  }
  B.Out32(0xCF8, 0x8000F910);
  // A failed ASSERT returns from Program alone; the calling test carries on with its own checks.
  ASSERT_NE(B.In32(0xCFC), 0xFFFFFFFFu);
  ASSERT_EQ(B.Mapped.size(), 1u);
  MmioDevice &Window = *B.Mapped[0].Device;
  uint32_t Range = Window.MmioRead(0xEF2770, 4);
  // Clears the field's bits and sets 0x1010, keeping the rest: 0xFFFFFFFF & ~0x1377 is 0xFFFFEC88,
  // and | 0x1010 makes it 0xFFFFFC98. Writing 0x1010 whole loses the outer bits.
  Window.MmioWrite(0xEF2770, 4, M == Mistake::MirrorWhole ? 0x1010 : (Range & ~0x1377u) | 0x1010);
  uint32_t Enable = Window.MmioRead(0xEF2774, 4);
  Window.MmioWrite(0xEF2774, 4, (Enable & ~0xFu) | 0xB);
  B.Out32(0xCF8, 0x8000F880);
  if (M == Mistake::DecodeRead) {
    B.In32(0xCFC);
  }
  B.Out32(0xCFC, M == Mistake::DecodeValue ? 0x340B1011 : 0x340B1010);
  // The table is written once in either order; SuperIoFirst already ran it above.
  if (M != Mistake::SuperIoFirst) {
    SuperIoTable(B, M);
  }
  for (uint8_t Cell : {0x6F, 0x7A, 0x7B, 0x7C, 0x7D}) {
    B.Out8(0x70, Cell);
    B.In8(0x71);
  }
  if (M == Mistake::CmosReadTwice) {
    B.Out8(0x70, 0x7A);
    B.In8(0x71);
  }
}

TEST(ProgrammingNotes, TheDecodeAsAskedLeavesNone) {
  BoardFixture B(MirrorsAllOnes());
  Program(B, Mistake::None);
  // front() is evaluated only when the expectation fails, so it does not run on an empty list.
  EXPECT_TRUE(B.Machine->ProgrammingNotes().empty()) << B.Machine->ProgrammingNotes().front();
}

TEST(ProgrammingNotes, EachMistakeIsNoted) {
  const struct {
    Mistake What;
    const char *Note;
  } Rows[] = {
      {Mistake::DecodeValue, "lpc-bridge: the decode pair holds 0x340B1011; the serial decode writes 0x340B1010"},
      {Mistake::DecodeRead, "the decode pair was read 1 time; the serial decode writes it whole without reading it"},
      {Mistake::MirrorWhole, "the decode-range mirror holds 0x00001010; from 0xFFFFFFFF the serial decode makes it 0xFFFFFC98"},
      {Mistake::SuperIoFirst, "super-io: reached before the decode pair was written"},
      {Mistake::KeyToWrongPort, "bus: port 0x002E: 2 writes reached no device, the first 0x87"},
      {Mistake::CmosReadTwice, "cell 0x7A was read 2 times; the console reads it once"},
  };
  for (const auto &R : Rows) {
    BoardFixture B(MirrorsAllOnes());
    Program(B, R.What);
    std::vector<std::string> Notes = B.Machine->NoteLines();
    std::string All;
    for (const std::string &N : Notes) {
      All += N + "\n";
    }
    EXPECT_NE(All.find(R.Note), std::string::npos) << "expected: " << R.Note << "\ngot:\n" << All;
    // The exact count shows that one mistake does not set off a second programming note.
    EXPECT_EQ(B.Machine->ProgrammingNotes().size(), 1u) << All;
  }
}

} // namespace
} // namespace emu::test
