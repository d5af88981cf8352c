// The console over a platform's whole life: start-up, the platform events
// and a software SMI, watched on both UARTs; and UARTs that are missing or
// never drain, which must not hold up start-up or an SMI.
#include "ConsoleFixture.h"

namespace emu::console {
namespace {

constexpr const char *kStart = "MovraSmaConfigureSoftSmiHandler() : Start\n";
constexpr const char *kEnd = "MovraSmaConfigureSoftSmiHandler() : End\n";
constexpr uint64_t kPollLimit = 0x40000; // LSR reads before a wait gives up

void RunLife(Machine &M) {
  ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.ModuleFault().value_or("");
  ASSERT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  SmiResult R = RaiseConfigureSmi(M, 0x600DF00Du);
  ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS}) << R.Fault;
}

TEST(ConsoleScenario, StartUpAndSmiLinesAppearOnBothUartsAtTheCellsBaud) {
  struct Case {
    uint8_t Cell;
    const char *Settings;
  };
  const Case Cases[] = {{0x00, "115200 8N1"}, {0x02, "57600 8N1"}, {0x04, "19200 8N1"}, {0x06, "9600 8N1"}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Settings);
    Machine M(ConsoleConfig(C.Cell));
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    const std::string StartUp = M.Devices().Uart(0).Text();
    EXPECT_NE(StartUp.find('\n'), std::string::npos) << "no start-up line";
    ASSERT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
    ASSERT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
    SmiResult R = RaiseConfigureSmi(M);
    ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS}) << R.Fault;

    BoardReport Report = M.Devices().Report();
    const std::string &Text = Report.Uarts[0].Text;
    EXPECT_FALSE(Report.TranscriptsDiffer) << Report.Format();
    EXPECT_EQ(Text.rfind(StartUp, 0), 0u) << Report.Format();
    const size_t Start = Text.find(kStart, StartUp.size());
    ASSERT_NE(Start, std::string::npos) << Report.Format();
    EXPECT_NE(Text.find(kEnd, Start), std::string::npos) << Report.Format();
    for (const UartReport &U : Report.Uarts) {
      EXPECT_EQ(U.LineSettings, std::vector<std::string>{C.Settings}) << Report.Format();
      EXPECT_FALSE(U.BaudMismatch) << Report.Format();
      EXPECT_EQ(U.LostBytes + U.DroppedBytes + U.NotSentBytes, 0u) << Report.Format();
    }
  }
}

TEST(ConsoleScenario, NoProgressLinesWhenTheMaskExcludesInfo) {
  for (uint32_t Mask : {0x80000000u, 0xFFFFFFBFu, 0x00000000u}) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << Mask);
    Machine M(ConsoleConfig(0x00, Mask));
    RunLife(M);
    for (unsigned U = 0; U < 2; ++U) {
      std::string Text = M.Devices().Uart(U).Text();
      EXPECT_EQ(Text.find(" : Start"), std::string::npos) << Text;
      EXPECT_EQ(Text.find(" : End"), std::string::npos) << Text;
      EXPECT_EQ(Text.find("mSmmMemLibInternalMaximumSupportAddress"), std::string::npos) << Text;
    }
    // The SMI did its work all the same.
    EXPECT_FALSE(M.Variables().All().empty());
  }
}

// The slowest baud on the fastest bus: a full burst drains well inside the
// bound, so a healthy UART loses nothing to it.
TEST(ConsoleScenario, HealthyUartAtNineThousandSixHundredBaudIsNotCutShort) {
  Machine M(ConsoleConfig(0x06));
  M.Bus().SetAccessCostNs(250);
  RunLife(M);
  std::string Line;
  for (int I = 0; I < 5; ++I) {
    Line += "0123456789ABCDEF";
  }
  Line += "\n";
  ASSERT_EQ(WriteConsole(M, Line), Line.size());
  ASSERT_EQ(FlushConsole(M), 0u);
  BoardReport Report = M.Devices().Report();
  EXPECT_FALSE(Report.TranscriptsDiffer) << Report.Format();
  for (const UartReport &U : Report.Uarts) {
    EXPECT_NE(U.Text.find(kEnd), std::string::npos) << Report.Format();
    EXPECT_EQ(U.Text.substr(U.Text.size() - Line.size()), Line) << Report.Format();
    EXPECT_EQ(U.LostBytes + U.DroppedBytes + U.NotSentBytes, 0u) << Report.Format();
  }
}

// A UART that never shows an empty transmitter, or none at all: start-up and
// the SMI finish, each wait costs at most the bound, and the other UART is
// still set up at the CMOS baud.
TEST(ConsoleScenario, StuckOrAbsentUartHoldsNothingUp) {
  struct Case {
    const char *What;
    UartPresence First, Second;
    bool StuckAfterLoad;          // the second UART goes stuck between load and the SMI
    bool HealthyShowsLines;       // the other UART carries the console
    uint8_t FirstFloatsTo = 0xFF; // what an absent first part's ports read
  };
  const Case Cases[] = {
      {"first stuck", UartPresence::Stuck, UartPresence::Present, false, false},
      {"second stuck", UartPresence::Present, UartPresence::Stuck, false, false},
      {"both stuck", UartPresence::Stuck, UartPresence::Stuck, false, false},
      {"second stuck after load", UartPresence::Present, UartPresence::Present, true, false},
      {"first absent", UartPresence::Absent, UartPresence::Present, false, true},
      {"second absent", UartPresence::Present, UartPresence::Absent, false, true},
      // LSR 0x00 holds its wait to the bound, IIR 0x00 stops every write.
      {"first absent, floating low", UartPresence::Absent, UartPresence::Present, false, false, 0x00},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PlatformConfig Config = ConsoleConfig(0x02);
    Config.Board.Uarts[0].Presence = C.First;
    Config.Board.Uarts[1].Presence = C.Second;
    Config.Board.Uarts[0].AbsentReads = C.FirstFloatsTo;
    Machine M(Config);
    PciHostBridge &Host = M.Devices().HostBridge();
    const uint64_t Cost = M.Bus().AccessCostNs();

    ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.ModuleFault().value_or("");
    // Initialisation may give up once per UART, each write once.
    const uint64_t LoadWaits = 2 + Host.ReadsOf(0xFC, 1);
    EXPECT_LE(M.Clock().NowNs(), LoadWaits * kPollLimit * Cost + 50'000'000u);

    for (unsigned U = 0; U < 2; ++U) {
      Uart16550 &Uart = M.Devices().Uart(U);
      const UartPresence Presence = U == 0 ? C.First : C.Second;
      if (Presence == UartPresence::Stuck) {
        // Left as found apart from the latch opened and closed.
        EXPECT_EQ(Uart.Writes(UartRegister::Lcr), 2u) << "UART " << U;
        EXPECT_EQ(Uart.Writes(UartRegister::Dll) + Uart.Writes(UartRegister::Fcr) + Uart.Writes(UartRegister::Mcr), 0u) << "UART " << U;
      } else if (Presence == UartPresence::Present) {
        EXPECT_EQ(Uart.LineSettings().ToString(), "57600 8N1") << "UART " << U;
      }
    }

    if (C.StuckAfterLoad) {
      M.Devices().Uart(1).SetStuck(true);
    }
    const uint64_t SmiStart = M.Clock().NowNs();
    const unsigned WritesBefore = Host.ReadsOf(0xFC, 1);
    SmiResult R = RaiseConfigureSmi(M);
    ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS}) << R.Fault;
    EXPECT_FALSE(M.ModuleFault());
    const uint64_t SmiWaits = Host.ReadsOf(0xFC, 1) - WritesBefore;
    EXPECT_GE(SmiWaits, 2u); // its Start and End lines were attempted
    EXPECT_LE(M.Clock().NowNs() - SmiStart, SmiWaits * kPollLimit * Cost + 10'000'000u);

    for (unsigned U = 0; U < 2; ++U) {
      const UartPresence Presence = U == 0 ? C.First : C.Second;
      if (Presence == UartPresence::Present && !(U == 1 && C.StuckAfterLoad)) {
        std::string Text = M.Devices().Uart(U).Text();
        EXPECT_EQ(Text.find(kStart) != std::string::npos, C.HealthyShowsLines) << "UART " << U << ": " << Text;
      }
    }
  }
}

// A console whose LSR wait has no bound: on an absent part reading all ones,
// the only absent part the model knew, it ends at the first poll; on one
// whose ports float low it would never end. The test gives up at sixteen
// times the module's bound.
TEST(ConsoleScenario, UnboundedLsrWaitSpinsOnAnAbsentPartThatFloatsLow) {
  struct Case {
    uint8_t FloatsTo;
    uint64_t Polls;
  };
  constexpr uint64_t kGiveUp = 16 * kPollLimit;
  const Case Cases[] = {{0xFF, 1}, {0x00, kGiveUp}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "floats to 0x" << std::hex << unsigned(C.FloatsTo));
    PlatformConfig Config = ConsoleConfig();
    Config.Board.Uarts[0].Presence = UartPresence::Absent;
    Config.Board.Uarts[0].AbsentReads = C.FloatsTo;
    Machine M(Config);
    auto *Hook = M.Symbol<VoidFn>("EnableSerialPortDecode");
    ASSERT_NE(Hook, nullptr);
    ASSERT_TRUE(M.Call([&] { Hook(); }));
    M.Bus().SetAccessCostNs(0);
    uint64_t Polls = 0;
    while (Polls < kGiveUp) {
      ++Polls;
      if ((M.Bus().Read(kFirstUart + 5, 1) & 0x60) == 0x60) {
        break;
      }
    }
    EXPECT_EQ(Polls, C.Polls);
  }
}

} // namespace
} // namespace emu::console
