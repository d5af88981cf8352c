/*
 * Checks how the board model turns the CMOS baud cell into an expected speed and reports each UART
 * against it. The tests program the UARTs through the port bus, send bytes, advance the virtual
 * clock and then take a report, which sets speeds and transcripts side by side.
 */
#include "BoardFixture.h"

#include <gtest/gtest.h>

namespace emu::test {
namespace {

TEST(Board, BaudCellBits2To1SelectTheBaud) {
  struct Case {
    uint8_t Cell;
    uint32_t Baud;
  };
  const Case Cases[] = {{0x00, 115200}, {0x01, 115200}, {0xF9, 115200}, {0x02, 57600},
                        {0x04, 19200},  {0x05, 19200},  {0x06, 9600},   {0xFE, 9600}};
  for (const Case &C : Cases) {
    EXPECT_EQ(Board::BaudForCell(C.Cell), C.Baud) << int(C.Cell);
  }
}

TEST(Board, ReportComparesTranscriptsAndBaudWithCmos) {
  BoardConfig Config = OpenSerialPorts();
  Config.CmosCells[0x6F] = 0x02; // 57600
  BoardFixture F(Config);
  F.ProgramUart(0x3F8, 2);
  // Divisor 1 is 115200 while the cell asks for 57600, so this UART mismatches although its text
  // is the same.
  F.ProgramUart(0x2F8, 1);
  for (uint16_t Base : {uint16_t(0x3F8), uint16_t(0x2F8)}) {
    F.Out8(Base, 'o');
    F.Out8(Base, 'k');
  }
  // Time must pass for the queued bytes to leave the transmitters and reach the transcripts.
  F.Clock.Advance(1000000);

  BoardReport R = F.Machine->Report();
  EXPECT_EQ(R.CmosBaud, 57600u);
  EXPECT_EQ(R.Uarts[0].Text, "ok");
  EXPECT_EQ(R.Uarts[0].LineSettings, std::vector<std::string>{"57600 8N1"});
  EXPECT_FALSE(R.Uarts[0].BaudMismatch);
  EXPECT_TRUE(R.Uarts[1].BaudMismatch);
  EXPECT_FALSE(R.TranscriptsDiffer);

  F.Out8(0x3F8, '!');
  F.Clock.Advance(1000000);
  R = F.Machine->Report();
  EXPECT_TRUE(R.TranscriptsDiffer);
  std::string Text = R.Format();
  EXPECT_NE(Text.find("57600 8N1"), std::string::npos);
  EXPECT_NE(Text.find("baud differs"), std::string::npos);
}

TEST(Board, UnprogrammedUartCountsAsMismatched) {
  BoardFixture F(OpenSerialPorts());
  BoardReport R = F.Machine->Report();
  EXPECT_TRUE(R.Uarts[0].BaudMismatch); // divisor 0 from power-on
  EXPECT_TRUE(R.Uarts[0].LineSettings.empty());
}

} // namespace
} // namespace emu::test
