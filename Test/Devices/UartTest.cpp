/*
 * Checks the emulated 16550 UARTs at 0x3F8 and 0x2F8 through port accesses on a board whose serial
 * ranges are already open. A byte written to offset 0 passes through the holding register or FIFO
 * into the shift register and leaves after one character time, and the emulated clock alone
 * decides when. Line status shows that progress at the ports, while the transcript, byte fates and
 * notes of the UART object show what became of each byte. Tests that need exact times build the
 * fixture with a bus cycle cost of 0.
 */
#include "BoardFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace emu::test {
namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;
// Offset 2 is IIR when read and FCR when written, so kIir also serves for the FIFO control writes
// below.
constexpr uint16_t kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5;

TEST(Uart, PowerOnStateFollowsTheDataSheet) {
  BoardConfig Config = OpenSerialPorts();
  Config.Uarts[1].InitialDivisor = 0x0102;
  Config.Uarts[1].InitialLcr = 0x03;
  BoardFixture F(Config);

  EXPECT_EQ(F.In8(kCom1 + 1), 0x00);    // IER
  EXPECT_EQ(F.In8(kCom1 + kIir), 0x01); // no interrupt pending, FIFOs off
  EXPECT_EQ(F.In8(kCom1 + kLcr), 0x00);
  EXPECT_EQ(F.In8(kCom1 + kMcr), 0x00);
  // 0x60 is THRE (bit 5) and TEMT (bit 6): nothing waiting and nothing shifting.
  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x60);

  EXPECT_EQ(F.In8(kCom2 + kLcr), 0x03);
  // 0x83 is the configured 0x03 with DLAB (bit 7) added, so offsets 0 and 1 now show the divisor
  // 0x0102, low byte first.
  F.Out8(kCom2 + kLcr, 0x83);
  EXPECT_EQ(F.In8(kCom2 + 0), 0x02); // DLL
  EXPECT_EQ(F.In8(kCom2 + 1), 0x01); // DLM
}

TEST(Uart, DivisorLatchIsReachedOnlyWithDlabSet) {
  BoardFixture F(OpenSerialPorts());
  Uart16550 &U = F.Machine->Uart(0);
  F.ProgramUart(kCom1, 0x000C);
  EXPECT_EQ(U.Divisor(), 0x000C);
  // ProgramUart writes LCR twice, to open the latch and to close it, and touches neither FCR nor
  // MCR. Tests that want FIFOs must write FCR themselves.
  EXPECT_EQ(U.Writes(UartRegister::Lcr), 2u);
  EXPECT_EQ(U.Writes(UartRegister::Dll), 1u);
  EXPECT_EQ(U.Writes(UartRegister::Dlm), 1u);
  EXPECT_EQ(U.Writes(UartRegister::Fcr), 0u);
  EXPECT_EQ(U.Writes(UartRegister::Mcr), 0u);

  // Latch closed: offset 1 is IER and offset 0 is THR.
  EXPECT_EQ(F.In8(kCom1 + 1), 0x00);
  F.Out8(kCom1 + 0, 'x');
  EXPECT_EQ(U.Divisor(), 0x000C);
  EXPECT_EQ(U.Writes(UartRegister::Thr), 1u);

  // Reopening the latch shows the divisor unharmed by the 'x' written to offset 0 while it was
  // closed.
  F.Out8(kCom1 + kLcr, 0x83);
  EXPECT_EQ(F.In8(kCom1 + 0), 0x0C);
  EXPECT_EQ(F.In8(kCom1 + 1), 0x00);
  EXPECT_EQ(F.In8(kCom1 + kLcr), 0x83);
}

TEST(Uart, FifoControlDrivesIirBits7And6) {
  struct Case {
    bool HasFifo;
    bool Usable;
    bool FifoAtReset;
    // An int, because 0x00 is a real FCR value that turns the FIFOs off and cannot also mean "none
    // written".
    int Fcr; // -1: none written
    uint8_t Iir;
  };
  // Bit 0 of the expected value stays set throughout, as no interrupt is pending. Bits 7:6 read 11
  // for working FIFOs (0xC1), 10 for unusable ones that are on (0x81) and 00 otherwise (0x01).
  const Case Cases[] = {
      {true, true, false, -1, 0x01},
      {true, true, false, 0x01, 0xC1},
      {true, true, false, 0x07, 0xC1},
      {true, true, true, -1, 0xC1},
      {true, true, true, 0x00, 0x01},
      {true, true, true, 0x06, 0x01}, // bit 0 clear disables
      {false, true, false, 0x01, 0x01},
      {false, true, true, 0x07, 0x01}, // a 16450 has no FIFOs
      // FIFOs marked unusable: 10 while they are on, 00 while off.
      {true, false, false, 0x01, 0x81},
      {true, false, true, -1, 0x81},
      {true, false, true, 0x00, 0x01},
      {false, false, false, 0x01, 0x01},
  };
  for (const Case &C : Cases) {
    BoardConfig Config = OpenSerialPorts();
    Config.Uarts[0].HasFifo = C.HasFifo;
    Config.Uarts[0].FifoUsable = C.Usable;
    Config.Uarts[0].FifoEnabled = C.FifoAtReset;
    BoardFixture F(Config);
    if (C.Fcr >= 0) {
      F.Out8(kCom1 + kIir, uint8_t(C.Fcr));
    }
    EXPECT_EQ(F.In8(kCom1 + kIir), C.Iir) << "fifo " << C.HasFifo << " usable " << C.Usable << " reset " << C.FifoAtReset << " fcr "
                                          << C.Fcr;
  }
}

// Character time = (start + data + parity + stop) x divisor x 16 / 1.8432 MHz,
// rounded up to a nanosecond.
TEST(Uart, LineStatusFollowsTheCharacterTime) {
  struct Case {
    uint16_t Divisor;
    uint8_t Lcr;
    const char *Settings;
    uint64_t CharacterNs;
  };
  // 8N1 at divisor 1 is 10 bits x 16 / 1.8432 MHz = 86805.6 ns, so 86806. 5N1.5 is 7.5 bits,
  // 65104.2 ns, so 65105. LCR 0x3A and 0x2B set the stick parity bit, giving space (S) and mark
  // (M) parity.
  const Case Cases[] = {
      {1, 0x03, "115200 8N1", 86806},   {12, 0x03, "9600 8N1", 1041667}, {2, 0x1F, "57600 8E2", 208334}, {6, 0x0B, "19200 8O1", 572917},
      {1, 0x04, "115200 5N1.5", 65105}, {1, 0x3A, "115200 7S1", 86806},  {1, 0x2B, "115200 8M1", 95487},
  };
  for (const Case &C : Cases) {
    BoardFixture F(OpenSerialPorts(), 0); // free bus cycles: only the clock advances time
    Uart16550 &U = F.Machine->Uart(0);
    F.ProgramUart(kCom1, C.Divisor, C.Lcr);
    F.Out8(kCom1, 'U');
    // The byte moves straight to the shift register: THRE set, TEMT clear.
    EXPECT_EQ(F.In8(kCom1 + kLsr), 0x20) << C.Settings;
    // Stopping one nanosecond short pins the boundary: TEMT must still be clear here and set at
    // exactly CharacterNs.
    F.Clock.Advance(C.CharacterNs - 1);
    EXPECT_EQ(F.In8(kCom1 + kLsr), 0x20) << C.Settings;
    F.Clock.Advance(1);
    EXPECT_EQ(F.In8(kCom1 + kLsr), 0x60) << C.Settings;
    ASSERT_EQ(U.LineSettingsText().size(), 1u);
    EXPECT_EQ(U.LineSettingsText()[0], C.Settings);
    // Equals the bare character time because the clock has not moved before the byte is written.
    EXPECT_EQ(U.Transcript()[0].DoneNs, C.CharacterNs);
  }
}

TEST(Uart, SixteenByteFifoBehindTheShiftRegister) {
  constexpr uint64_t T = 86806; // 115200 8N1
  BoardFixture F(OpenSerialPorts(), 0);
  Uart16550 &U = F.Machine->Uart(0);
  F.ProgramUart(kCom1, 1);
  F.Out8(kCom1 + kIir, 0x01);
  const std::string Line = "0123456789abcdefg"; // 17: one shifting, sixteen queued
  for (char C : Line) {
    F.Out8(kCom1, uint8_t(C));
  }
  EXPECT_TRUE(U.Notes().Empty());
  // The first byte went straight to the shift register, so this eighteenth one is the first to
  // find all sixteen places taken.
  F.Out8(kCom1, 'X'); // FIFO full: not taken
  EXPECT_TRUE(U.Notes().Contains("overrun"));
  EXPECT_EQ(U.CountFate(UartByteFate::Dropped), 1u);

  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x00);
  // Byte k starts shifting at k x T, so the seventeenth leaves the FIFO at 16 x T. THRE is set
  // then, and TEMT one character later.
  F.Clock.Advance(16 * T - 1);
  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x00);
  F.Clock.Advance(1); // the last byte enters the shift register
  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x20);
  F.Clock.Advance(T);
  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x60);
  EXPECT_EQ(U.Text(), Line);
}

TEST(Uart, HoldingRegisterIsOverwrittenWithoutFifos) {
  BoardFixture F(OpenSerialPorts(), 0);
  Uart16550 &U = F.Machine->Uart(0);
  F.ProgramUart(kCom1, 1);
  F.Out8(kCom1, 'a'); // shifting
  F.Out8(kCom1, 'b'); // holding register
  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x00);
  F.Out8(kCom1, 'c'); // overwrites 'b'
  // 1 ms is far more than the two character times (about 174 us) that 'a' and 'c' take.
  F.Clock.Advance(1000000);
  EXPECT_EQ(U.Text(), "ac");
  EXPECT_TRUE(U.Notes().Contains("overrun"));
}

TEST(Uart, ClearingOrSwitchingTheFifoLosesQueuedBytes) {
  struct Case {
    uint8_t Fcr;
    size_t Lost;
  };
  // Bit 2 clears the transmit FIFO (0x07, 0x05), and 0x00 switches the FIFOs off: either way the
  // four queued bytes go. Bit 1 alone (0x03) clears the receive side, and 0x01 changes nothing.
  const Case Cases[] = {{0x07, 4}, {0x05, 4}, {0x00, 4}, {0x03, 0}, {0x01, 0}};
  for (const Case &C : Cases) {
    BoardFixture F(OpenSerialPorts(), 0);
    Uart16550 &U = F.Machine->Uart(0);
    F.ProgramUart(kCom1, 1);
    F.Out8(kCom1 + kIir, 0x01);
    for (char Ch : std::string("12345")) {
      F.Out8(kCom1, uint8_t(Ch));
    }
    F.Out8(kCom1 + kIir, C.Fcr);
    F.Clock.Advance(10000000);
    EXPECT_EQ(U.CountFate(UartByteFate::Lost), C.Lost) << "FCR " << int(C.Fcr);
    // The byte already in the shift register always goes out.
    EXPECT_EQ(U.Text(), C.Lost != 0 ? "1" : "12345") << "FCR " << int(C.Fcr);
  }
}

TEST(Uart, TranscriptKeepsTheLineSettingsOfEachByte) {
  BoardFixture F(OpenSerialPorts());
  Uart16550 &U = F.Machine->Uart(0);
  F.Out8(kCom1 + kIir, 0x01);
  F.ProgramUart(kCom1, 1);
  F.Out8(kCom1, 'H');
  // Read straight after the write, with no access in between, so it must match the transcript's
  // time stamp for 'i'.
  uint64_t WrittenAt = F.Clock.NowNs();
  F.Out8(kCom1, 'i');
  F.ProgramUart(kCom1, 12);
  F.Out8(kCom1, '!');
  F.Clock.Advance(10000000);

  EXPECT_EQ(U.Text(), "Hi!");
  EXPECT_EQ(U.Transcript()[0].WrittenNs, WrittenAt);
  // Three bytes but two entries: 'H' and 'i' share the first setting.
  EXPECT_EQ(U.LineSettingsText(), (std::vector<std::string>{"115200 8N1", "9600 8N1"}));
  EXPECT_EQ(U.Transcript()[2].Settings.Baud(), 9600u);
}

// Break holds the line at spacing. The transmitter runs on and LSR reports
// as usual, but no byte whose frame overlaps a break reaches the line.
TEST(Uart, BreakMasksEveryByteWhoseFrameItOverlaps) {
  constexpr uint64_t T = 86806; // 115200 8N1
  struct Case {
    const char *What;
    uint8_t PowerOnLcr;
    std::function<void(BoardFixture &)> Play;
    const char *Text;
    size_t Masked;
    std::vector<std::string> Settings; // of the bytes sent, masked ones included
    size_t Spans;
    bool StillOn;
  };
  const Case Cases[] = {
      {"set before the bytes",
       0x00,
       [](BoardFixture &F) {
         // 0x43 is 8N1 (0x03) plus the break bit (bit 6).
         F.ProgramUart(kCom1, 1, 0x43);
         F.Out8(kCom1, 'a');
         F.Out8(kCom1, 'b');
         F.Clock.Advance(T);
         EXPECT_EQ(F.In8(kCom1 + kLsr), 0x20); // 'b' shifting: the transmitter runs on
         F.Clock.Advance(T);
         EXPECT_EQ(F.In8(kCom1 + kLsr), 0x60);
       },
       "",
       2,
       {"115200 8N1 break"},
       1,
       true},
      {"set while the first byte shifts",
       0x00,
       [](BoardFixture &F) {
         F.ProgramUart(kCom1, 1);
         F.Out8(kCom1, 'a');
         F.Out8(kCom1, 'b');
         // Half of 'a' is out when the break begins. 'b' starts at T and the break ends at 1.5 T,
         // so both frames overlap it; 'c' is written at 2.5 T, clear of it.
         F.Clock.Advance(T / 2);
         F.Out8(kCom1 + kLcr, 0x43);
         F.Clock.Advance(T); // 'b' starts under the break too
         F.Out8(kCom1 + kLcr, 0x03);
         F.Clock.Advance(T);
         F.Out8(kCom1, 'c');
         F.Clock.Advance(T);
       },
       "c",
       2,
       {"115200 8N1"},
       1,
       false},
      {"cleared before the next byte starts",
       0x00,
       [](BoardFixture &F) {
         F.ProgramUart(kCom1, 1, 0x43);
         F.Out8(kCom1, 'a');
         // 'a' ends exactly as the break is cleared. 'b' starts at that same moment, and touching
         // the end of a break does not count as overlap.
         F.Clock.Advance(T);
         F.Out8(kCom1 + kLcr, 0x03);
         F.Out8(kCom1, 'b');
         F.Clock.Advance(T);
       },
       "b",
       1,
       {"115200 8N1 break", "115200 8N1"},
       1,
       false},
      {"on from power-on, latch opened and closed as the console does",
       0xC3,
       [](BoardFixture &F) {
         // 0xC3 is DLAB, break and 8N1; 0x43 drops DLAB alone, so the break that was on at
         // power-on is never interrupted and stays a single span.
         F.Out8(kCom1 + kLcr, 0xC3);
         F.Out8(kCom1 + kLcr, 0x43);
         F.Out8(kCom1, 'x');
         F.Clock.Advance(T);
       },
       "",
       1,
       {"115200 8N1 break"},
       1,
       true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    BoardConfig Config = OpenSerialPorts();
    Config.Uarts[0].InitialLcr = C.PowerOnLcr;
    // Gives the power-on case its 115200 baud, since that case never programs a divisor; the
    // others write their own.
    Config.Uarts[0].InitialDivisor = 1;
    BoardFixture F(Config, 0);
    Uart16550 &U = F.Machine->Uart(0);
    C.Play(F);
    EXPECT_EQ(U.Text(), C.Text);
    EXPECT_EQ(U.CountFate(UartByteFate::Masked), C.Masked);
    EXPECT_EQ(U.LineSettingsText(), C.Settings);
    // Must be fatal: back() on an empty list is undefined.
    ASSERT_EQ(U.BreakSpans().size(), C.Spans);
    // A break still on has no end time.
    EXPECT_EQ(!U.BreakSpans().back().OffNs.has_value(), C.StillOn);
    EXPECT_EQ(U.BreakSpans().back().MaskedBytes, C.Masked);
    EXPECT_EQ(U.LineSettings().Break, C.StillOn);
  }
}

TEST(Uart, DivisorZeroStopsTheTransmitter) {
  BoardFixture F(OpenSerialPorts());
  Uart16550 &U = F.Machine->Uart(0);
  F.Out8(kCom1 + kLcr, 0x03); // divisor still 0 from power-on
  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x60);
  F.Out8(kCom1, 'x');
  F.Clock.Advance(1000000000);
  // Both bits clear, where a running transmitter would show 0x20: the byte is held and never
  // reaches the shift register, even after a full second.
  EXPECT_EQ(F.In8(kCom1 + kLsr), 0x00);
  EXPECT_EQ(U.Text(), "");
}

TEST(Uart, AbsentPortReadsOpenBusAndStuckPortNeverEmpties) {
  BoardConfig Config = OpenSerialPorts();
  Config.Uarts[0].Presence = UartPresence::Stuck;
  Config.Uarts[1].Presence = UartPresence::Absent;
  BoardFixture F(Config);

  for (uint16_t Offset = 0; Offset < 8; ++Offset) {
    EXPECT_EQ(F.In8(kCom2 + Offset), 0xFF) << Offset;
  }
  F.Out8(kCom2, 'z');
  EXPECT_TRUE(F.Machine->Uart(1).Transcript().empty());

  Uart16550 &Stuck = F.Machine->Uart(0);
  // Masked to THRE and TEMT, the two bits a stuck port never sets, even before the first byte is
  // written.
  EXPECT_EQ(F.In8(kCom1 + kLsr) & 0x60, 0x00);
  F.ProgramUart(kCom1, 1);
  EXPECT_EQ(F.In8(kCom1 + kLcr), 0x03); // the other registers still work
  F.Out8(kCom1, 'z');
  F.Clock.Advance(1000000000);
  EXPECT_EQ(F.In8(kCom1 + kLsr) & 0x60, 0x00);
  EXPECT_EQ(Stuck.Text(), "");
  // The byte is on record with a fate of its own, unlike the one sent to the absent port, which
  // leaves no transcript entry.
  EXPECT_EQ(Stuck.CountFate(UartByteFate::NotSent), 1u);
}

TEST(Uart, WideAccessIsSplitIntoByteRegisters) {
  BoardFixture F(OpenSerialPorts());
  Uart16550 &U = F.Machine->Uart(0);
  // A 16-bit read at LCR covers LCR and MCR.
  F.Out8(kCom1 + kLcr, 0x03);
  // The low byte is LCR (0x03) and the high byte is MCR, still 0 from power-on.
  EXPECT_EQ(F.In16(kCom1 + kLcr), 0x0003);
  EXPECT_TRUE(U.Notes().Contains("16-bit read"));
  // A 32-bit read at the last register runs off the end: the rest is open bus.
  EXPECT_EQ(F.In32(kCom1 + 7) & 0xFFFFFF00u, 0xFFFFFF00u);
}

} // namespace
} // namespace emu::test
