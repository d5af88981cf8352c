// The serial decode's hardware settings, replayed on a board with one
// mistake at a time: each wrong value or order is a departure under its
// rule, a write no device heard is a note, and the decode as asked leaves
// neither.
#include "BoardFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace emu::test {
namespace {

enum class Mistake { None, DecodeValue, DecodeRead, MirrorWhole, SuperIoFirst, KeyToWrongPort, CmosReadTwice, WrongDivisor, Overrun };

// Mirrors reading all ones show whether the bits outside each mask survive.
BoardConfig MirrorsAllOnes() {
  BoardConfig Config;
  Config.RangeMirror = 0xFFFFFFFF;
  Config.EnableMirror = 0xFFFFFFFF;
  return Config;
}

void SuperIoTable(BoardFixture &B, Mistake M) {
  if (M == Mistake::KeyToWrongPort) {
    B.Out8(0x2E, 0x87);
    B.Out8(0x2E, 0x87);
  }
  for (uint8_t Device : {0x03, 0x02}) {
    B.Out8(0x4E, 0x07);
    B.Out8(0x4F, Device);
    B.Out8(0x4E, 0x30);
    B.In8(0x4F);
  }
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
  ASSERT_NE(B.In32(0xCFC), 0xFFFFFFFFu);
  ASSERT_EQ(B.Mapped.size(), 1u);
  MmioDevice &Window = *B.Mapped[0].Device;
  uint32_t Range = Window.MmioRead(0xEF2770, 4);
  Window.MmioWrite(0xEF2770, 4, M == Mistake::MirrorWhole ? 0x1010 : (Range & ~0x1377u) | 0x1010);
  uint32_t Enable = Window.MmioRead(0xEF2774, 4);
  Window.MmioWrite(0xEF2774, 4, (Enable & ~0xFu) | 0xB);
  B.Out32(0xCF8, 0x8000F880);
  if (M == Mistake::DecodeRead) {
    B.In32(0xCFC);
  }
  B.Out32(0xCFC, M == Mistake::DecodeValue ? 0x340B1011 : 0x340B1010);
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
  // CMOS asks for 115200 baud: divisor 1. Without the FIFOs on, a second
  // byte written straight after the first finds the holding register full.
  if (M == Mistake::WrongDivisor || M == Mistake::Overrun) {
    B.ProgramUart(0x3F8, M == Mistake::WrongDivisor ? 5 : 1);
    for (int I = 0; I < (M == Mistake::Overrun ? 8 : 1); ++I) {
      B.Out8(0x3F8, 'x');
    }
  }
}

TEST(ProgrammingNotes, TheDecodeAsAskedLeavesNone) {
  BoardFixture B(MirrorsAllOnes());
  Program(B, Mistake::None);
  EXPECT_TRUE(B.Machine->ProgrammingNotes().empty()) << B.Machine->ProgrammingNotes().front();
  EXPECT_TRUE(B.Machine->ProgrammingDepartures().empty()) << B.Machine->ProgrammingDepartures().front().Text;
}

TEST(ProgrammingNotes, EachMistakeIsFoundUnderItsRule) {
  const struct {
    Mistake What;
    const char *Rule; // empty: a note on the board, no departure
    const char *Text;
  } Rows[] = {
      {Mistake::DecodeValue, "decode", "lpc-bridge: the decode pair holds 0x340B1011; the serial decode writes 0x340B1010"},
      {Mistake::DecodeRead, "decode", "the decode pair was read 1 time; the serial decode writes it whole without reading it"},
      {Mistake::MirrorWhole, "decode", "the decode-range mirror holds 0x00001010; from 0xFFFFFFFF the serial decode makes it 0xFFFFFC98"},
      {Mistake::SuperIoFirst, "superio", "super-io: reached before the decode pair was written"},
      {Mistake::KeyToWrongPort, "", "bus: port 0x002E: 2 writes reached no device, the first 0x87"},
      {Mistake::CmosReadTwice, "level-reads", "cell 0x7A was read 2 times; the console reads it once"},
      {Mistake::WrongDivisor, "console", "bytes went out at 23040 8N1; CMOS asks for 115200 baud"},
      {Mistake::Overrun, "console", "written over a full transmitter"},
  };
  for (const auto &R : Rows) {
    BoardFixture B(MirrorsAllOnes());
    Program(B, R.What);
    std::string Notes;
    for (const std::string &N : B.Machine->NoteLines()) {
      Notes += N + "\n";
    }
    std::string Departures;
    for (const ProgrammingDeparture &D : B.Machine->ProgrammingDepartures()) {
      Departures += D.Rule + ": " + D.Text + "\n";
    }
    if (*R.Rule == '\0') {
      EXPECT_NE(Notes.find(R.Text), std::string::npos) << "expected: " << R.Text << "\ngot:\n" << Notes;
      EXPECT_EQ(Departures, "");
    } else {
      EXPECT_NE(Departures.find(std::string(R.Rule) + ": "), std::string::npos) << Departures;
      EXPECT_NE(Departures.find(R.Text), std::string::npos) << "expected: " << R.Text << "\ngot:\n" << Departures;
      EXPECT_EQ(B.Machine->ProgrammingDepartures().size(), 1u) << Departures;
      // The rules report it; the notes keep only what describes the board.
      EXPECT_EQ(Notes.find(R.Text), std::string::npos) << Notes;
    }
  }
}

} // namespace
} // namespace emu::test
