#include "BoardFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace emu::test {
namespace {

TEST(Cmos, IndexBit7IsTheNmiMaskNotPartOfTheIndex) {
  BoardConfig Config;
  Config.CmosCells[0x6F] = 0x06;
  BoardFixture F(Config);
  RtcCmos &Cmos = F.Machine->Cmos();

  // The byte written is 0xEF; bit 7 goes to the NMI mask and the remaining 0x6F is the index.
  F.Out8(0x70, 0x80 | 0x6F);
  EXPECT_EQ(F.In8(0x71), 0x06);
  EXPECT_TRUE(Cmos.NmiMasked());
  EXPECT_EQ(Cmos.Index(), 0x6F);

  F.Out8(0x70, 0x6F);
  EXPECT_FALSE(Cmos.NmiMasked());
  F.Out8(0x71, 0x02);
  EXPECT_EQ(Cmos.Cell(0x6F), 0x02);
  // Cell 0xEF stays 0, so the masked form of the index never became a cell number.
  EXPECT_EQ(Cmos.Cell(0xEF), 0x00);
}

// Port 0x70 is write-only: a read gives the open bus. What the module left
// there at the end says whether NMI stays disabled, and, on a board that
// powers on with it masked, whether the module's index writes enabled it.
TEST(Cmos, IndexPortIsWriteOnlyAndAnNmiLeftDisabledIsReported) {
  struct Case {
    bool MaskedAtPowerOn;
    std::vector<uint8_t> IndexWrites;
    unsigned IndexReads;
    std::vector<std::string> Notes;
  };
  const Case Cases[] = {
      {false, {0x6F}, 0, {}},
      {false, {0x8F}, 0, {"rtc-cmos: NMI left disabled: the last byte written to port 0x70 was 0x8F, with bit 7 set"}},
      {false, {0x8F, 0x0F}, 0, {}},
      {false, {0x7D}, 2, {"rtc-cmos: port 0x70 was read 2 times; its index register is write-only, so each read returned the open bus 0xFF"}},
      {true, {}, 0, {"rtc-cmos: NMI left disabled: masked at power-on (port 0x70 bit 7), and port 0x70 was never written"}},
      {true, {0x8F, 0xEF}, 0, {"rtc-cmos: NMI left disabled: the last byte written to port 0x70 was 0xEF, with bit 7 set"}},
      {true, {0x8F, 0x6F, 0x7D}, 0, {"rtc-cmos: NMI, masked at power-on, enabled by the write of 0x6F to port 0x70 (bit 7 clear)"}},
      {true,
       {0x6F, 0xFD},
       0,
       {"rtc-cmos: NMI left disabled: the last byte written to port 0x70 was 0xFD, with bit 7 set",
        "rtc-cmos: NMI, masked at power-on, enabled by the write of 0x6F to port 0x70 (bit 7 clear), and masked again later"}},
  };
  for (const Case &C : Cases) {
    BoardConfig Config;
    Config.NmiMasked = C.MaskedAtPowerOn;
    BoardFixture F(Config);
    for (uint8_t Index : C.IndexWrites) {
      F.Out8(0x70, Index);
    }
    for (unsigned I = 0; I < C.IndexReads; ++I) {
      EXPECT_EQ(F.In8(0x70), 0xFF);
    }
    // What the module did is a departure under the CMOS rule, what the board
    // did a note.
    std::vector<std::string> Seen;
    for (const ProgrammingDeparture &D : F.Machine->ProgrammingDepartures()) {
      if (D.Rule == "cmos") {
        Seen.push_back(D.Text);
      }
    }
    for (const std::string &N : F.Machine->NoteLines()) {
      Seen.push_back(N);
    }
    EXPECT_EQ(Seen, C.Notes) << C.IndexWrites.size() << " writes, masked at power-on " << C.MaskedAtPowerOn;
  }
}

TEST(Cmos, EachDataReadIsCountedPerCell) {
  BoardFixture F;
  RtcCmos &Cmos = F.Machine->Cmos();
  const uint8_t Expected[] = {0x40, 0x00, 0x00, 0x80}; // the board's default level cells
  for (uint8_t I = 0; I < 4; ++I) {
    F.Out8(0x70, uint8_t(0x7A + I));
    EXPECT_EQ(F.In8(0x71), Expected[I]);
  }
  F.Out8(0x70, 0x7A); // an index write alone reads nothing
  for (uint8_t Cell = 0x7A; Cell <= 0x7D; ++Cell) {
    EXPECT_EQ(Cmos.Reads(Cell), 1u) << int(Cell);
  }
  EXPECT_EQ(Cmos.Reads(0x6F), 0u);
}

TEST(Cmos, UpperBankOnlyWhenConfigured) {
  BoardFixture Lower;
  // Without the upper bank nothing answers at 0x73, so the read gives the open bus.
  EXPECT_EQ(Lower.In8(0x73), 0xFF);

  BoardConfig Config;
  Config.CmosUpperBank = true;
  BoardFixture F(Config);
  F.Machine->Cmos().SetCell(0x85, 0x5A);
  // Index 0x05 at port 0x72 reaches cell 0x80 + 0x05 = 0x85, and the read is counted there, not
  // under 0x05.
  F.Out8(0x72, 0x05);
  EXPECT_EQ(F.In8(0x73), 0x5A);
  EXPECT_EQ(F.Machine->Cmos().Reads(0x85), 1u);
  EXPECT_EQ(F.Machine->Cmos().Reads(0x05), 0u);
}

} // namespace
} // namespace emu::test
