// SerialPortWrite called directly after load, as the debug library calls it:
// bursts, the FIFO-status test, strict FIFO mode, flush and a NULL buffer.
#include "ConsoleFixture.h"

namespace emu::console {
namespace {

const std::vector<std::string> kSelectorRead = {"R32 CF8", "W32 CF8=800000FC", "R8 CFC", "W32 CF8=8000F880"};

std::string Tail(const std::string &Text, size_t From) { return From <= Text.size() ? Text.substr(From) : std::string(); }

TEST(SerialPortWrite, SeventeenBytesGoAsBurstsOfSixteenAndOne) {
  // The selector is read afresh on each call: only the value 4 means strict.
  struct Case {
    uint8_t Selector;
    bool Strict;
  };
  const Case Cases[] = {{0x00, false}, {0x04, true}, {0x14, false}, {0x04, true}, {0xFF, false}};
  const std::string Line = "ABCDEFGHIJKLMNOPQ";

  Machine M(ConsoleConfig());
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  M.Trace().Enable(true);
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "selector 0x" << std::hex << unsigned(C.Selector));
    M.Devices().HostBridge().SetFifoSelector(C.Selector);
    for (unsigned U = 0; U < 2; ++U) {
      M.Devices().Uart(U).ClearCounts();
    }
    ASSERT_EQ(FlushConsole(M), 0u);
    const size_t Mark = M.Trace().Records().size();
    const size_t Before[2] = {M.Devices().Uart(0).Text().size(), M.Devices().Uart(1).Text().size()};

    EXPECT_EQ(WriteConsole(M, Line), 17u);

    std::vector<std::string> Want = kSelectorRead;
    if (C.Strict) {
      // The previous call's last byte has left the FIFO (flushed below), so
      // one LSR read precedes the reset.
      Want.push_back("R LSR0");
      Want.push_back("W FCR0=07");
    }
    for (size_t Sent = 0; Sent < Line.size(); Sent += 16) {
      for (const char *T : {"R IIR0", "R LSR0", "R LSR1"}) {
        Want.push_back(T);
      }
      for (size_t I = Sent; I < std::min(Line.size(), Sent + 16); ++I) {
        char Value[8];
        std::snprintf(Value, sizeof Value, "=%02X", unsigned(uint8_t(Line[I])));
        Want.push_back(std::string("W THR0") + Value);
        Want.push_back(std::string("W THR1") + Value);
      }
    }
    EXPECT_EQ(TokensSince(M, Mark), Want) << Join(TokensSince(M, Mark));

    for (unsigned U = 0; U < 2; ++U) {
      Uart16550 &Uart = M.Devices().Uart(U);
      EXPECT_EQ(Tail(Uart.Text(), Before[U]), Line) << "UART " << U;
      EXPECT_EQ(Uart.CountFate(UartByteFate::Dropped) + Uart.CountFate(UartByteFate::Lost), 0u) << "UART " << U;
    }
    EXPECT_EQ(M.Devices().Uart(1).Reads(UartRegister::Iir), 0u);
  }
}

// The FIFO status of the first UART, scripted per burst, in both modes.
TEST(SerialPortWrite, FifoStatusOfTheFirstUartDecidesEachBurst) {
  struct Case {
    uint8_t Selector;
    std::deque<uint8_t> Iir; // one per burst; the last repeats
    UINTN Result;
    size_t Sent;
    unsigned IirReads;
  };
  const Case Cases[] = {
      {0x00, {0xC1}, 17, 17, 2},      {0x00, {0x81}, 17, 17, 2},      {0x00, {0x41}, 17, 17, 2}, {0x00, {0x01}, 0, 0, 1},
      {0x00, {0xC1, 0x01}, 0, 16, 2}, {0x04, {0xC1}, 17, 17, 2},      {0x04, {0x81}, 0, 0, 1},   {0x04, {0x41}, 0, 0, 1},
      {0x04, {0x01}, 0, 0, 1},        {0x04, {0xC1, 0x81}, 0, 16, 2},
  };
  const std::string Line = "0123456789abcdefZ";
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "selector " << unsigned(C.Selector) << ", IIR 0x" << std::hex << unsigned(C.Iir.front())
                                    << (C.Iir.size() > 1 ? " then 0x" : "") << (C.Iir.size() > 1 ? unsigned(C.Iir.back()) : 0u));
    PlatformConfig Config = ConsoleConfig();
    Config.Board.Uarts[0].Presence = UartPresence::Absent;
    Config.Board.FifoSelector = C.Selector;
    Machine M(Config);
    ScriptedIirUart First(M.Clock());
    ASSERT_TRUE(M.Bus().Attach(kFirstUart, 8, First));
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    Uart16550 &Second = M.Devices().Uart(1);
    // Let the start-up line drain: the strict-mode reset would discard its tail.
    ASSERT_EQ(FlushConsole(M), 0u);
    First.Script(C.Iir);
    First.Uart().ClearCounts();
    Second.ClearCounts();
    const size_t Before[2] = {First.Uart().Text().size(), Second.Text().size()};

    EXPECT_EQ(WriteConsole(M, Line), C.Result);

    EXPECT_EQ(First.ScriptedIirReads(), C.IirReads);
    EXPECT_EQ(Tail(First.Uart().Text(), Before[0]), Line.substr(0, C.Sent));
    EXPECT_EQ(Tail(Second.Text(), Before[1]), Line.substr(0, C.Sent));
    // Strict mode resets the first UART's FIFOs once per call, whatever follows.
    EXPECT_EQ(First.Uart().Writes(UartRegister::Fcr), C.Selector == 4 ? 1u : 0u);
    if (C.Selector == 4) {
      EXPECT_EQ(First.Uart().LastFcr(), 0x07);
    }
    EXPECT_EQ(Second.Writes(UartRegister::Fcr), 0u);
    EXPECT_EQ(Second.Reads(UartRegister::Iir), 0u);
    if (C.Sent == 0) {
      // Stopped at the first test: nothing polled but, in strict mode, the
      // one LSR read that lets the FIFO drain before its reset; the second
      // UART untouched.
      EXPECT_EQ(First.Uart().Reads(UartRegister::Lsr), C.Selector == 4 ? 1u : 0u);
      for (unsigned R = 0; R < unsigned(UartRegister::Count); ++R) {
        EXPECT_EQ(Second.Reads(UartRegister(R)) + Second.Writes(UartRegister(R)), 0u) << UartRegisterName(UartRegister(R));
      }
    }
  }
}

// IIR bits 7:6 of 00 from the model itself: a part without FIFOs, and one
// that earlier firmware set up with its FIFOs off (so it is not reprogrammed).
TEST(SerialPortWrite, FirstUartWithoutFifosStopsEveryWriteAtOnce) {
  struct Case {
    const char *What;
    UartConfig First;
  };
  UartConfig FifoLess;
  FifoLess.HasFifo = false;
  UartConfig FifosOff;
  FifosOff.InitialLcr = 0x03;
  FifosOff.InitialDivisor = 1;
  const Case Cases[] = {{"16450", FifoLess}, {"FIFOs left off", FifosOff}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PlatformConfig Config = ConsoleConfig();
    Config.Board.Uarts[0] = C.First;
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    M.Trace().Enable(true);
    const size_t Mark = M.Trace().Records().size();

    EXPECT_EQ(WriteConsole(M, "lost line\n"), 0u);

    std::vector<std::string> Want = kSelectorRead;
    Want.push_back("R IIR0");
    EXPECT_EQ(TokensSince(M, Mark), Want) << Join(TokensSince(M, Mark));
    // Nothing reached either console, at load or since.
    EXPECT_EQ(M.Devices().Uart(0).Transcript().size(), 0u);
    EXPECT_EQ(M.Devices().Uart(1).Transcript().size(), 0u);
  }
}

// The FIFO test of each burst as the module makes it, and as two faulty
// consoles would: one that holds every write to strict mode, one that
// ignores strict mode.
enum class FifoTest { Module, AlwaysStrict, NeverStrict };

// A write whose bursts follow a faulty FIFO test, otherwise driven on the
// bus as SerialPortWrite drives it.
UINTN WriteWithFifoTest(Machine &M, const std::string &Text, FifoTest Test) {
  for (size_t At = 0; At < Text.size(); At += 16) {
    uint8_t Fifo = uint8_t(M.Bus().Read(kFirstUart + 2, 1) & 0xC0);
    if (Fifo == 0x00 || (Test == FifoTest::AlwaysStrict && Fifo != 0xC0)) {
      return 0;
    }
    for (uint16_t Base : {kFirstUart, kSecondUart}) {
      for (unsigned Poll = 0; Poll < 0x40000 && (M.Bus().Read(Base + 5, 1) & 0x40) == 0; ++Poll) {
      }
    }
    for (size_t I = At; I < Text.size() && I < At + 16; ++I) {
      M.Bus().Write(kFirstUart, 1, uint8_t(Text[I]));
      M.Bus().Write(kSecondUart, 1, uint8_t(Text[I]));
    }
  }
  return Text.size();
}

// IIR bits 7:6 of 10 from the part itself. With the parts the model knew
// before (11 or 00) a faulty FIFO test behaves as the module's; a part
// whose FIFOs are on but marked unusable tells them apart.
TEST(SerialPortWrite, FifosMarkedUnusableStopOnlyAStrictWrite) {
  struct Case {
    const char *What;
    bool HasFifo, Usable;
    uint8_t Selector;
    UINTN Module, AlwaysStrict, NeverStrict; // what each console's write returns
  };
  const Case Cases[] = {
      {"usable FIFOs, normal mode", true, true, 0, 17, 17, 17},
      {"usable FIFOs, strict mode", true, true, 4, 17, 17, 17},
      {"no FIFOs, normal mode", false, true, 0, 0, 0, 0},
      {"no FIFOs, strict mode", false, true, 4, 0, 0, 0},
      {"FIFOs marked unusable, normal mode", true, false, 0, 17, 0, 17},
      {"FIFOs marked unusable, strict mode", true, false, 4, 0, 0, 17},
  };
  const std::string Line = "0123456789abcdefZ";
  for (const Case &C : Cases) {
    for (FifoTest Console : {FifoTest::Module, FifoTest::AlwaysStrict, FifoTest::NeverStrict}) {
      SCOPED_TRACE(testing::Message() << C.What << ", console " << int(Console));
      PlatformConfig Config = ConsoleConfig();
      Config.Board.Uarts[0].HasFifo = C.HasFifo;
      Config.Board.Uarts[0].FifoUsable = C.Usable;
      Config.Board.FifoSelector = C.Selector;
      Machine M(Config);
      ASSERT_EQ(M.Load(), EFI_SUCCESS);
      ASSERT_EQ(FlushConsole(M), 0u);
      const size_t Before = M.Devices().Uart(0).Text().size();
      const UINTN Want = Console == FifoTest::Module ? C.Module : (Console == FifoTest::AlwaysStrict ? C.AlwaysStrict : C.NeverStrict);

      UINTN Got = Console == FifoTest::Module ? WriteConsole(M, Line) : WriteWithFifoTest(M, Line, Console);

      EXPECT_EQ(Got, Want);
      EXPECT_EQ(Tail(M.Devices().Uart(0).Text(), Before), Line.substr(0, Want));
    }
  }
}

TEST(SerialPortWrite, FlushWaitsForBothTransmittersAndResetsNothing) {
  for (uint8_t Selector : {uint8_t(0), uint8_t(4)}) {
    SCOPED_TRACE(testing::Message() << "selector " << unsigned(Selector));
    PlatformConfig Config = ConsoleConfig(0x06); // 9600: a burst takes ~17 ms to drain
    Config.Board.FifoSelector = Selector;
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    ASSERT_EQ(WriteConsole(M, std::string(24, '#')), 24u);
    ASSERT_GT(M.Devices().Uart(1).CountFate(UartByteFate::InFlight), 0u);
    M.Trace().Enable(true);
    for (unsigned U = 0; U < 2; ++U) {
      M.Devices().Uart(U).ClearCounts();
    }
    const unsigned SelectorReads = M.Devices().HostBridge().ReadsOf(0xFC, 1);
    const size_t Mark = M.Trace().Records().size();

    EXPECT_EQ(FlushConsole(M), 0u);

    std::vector<std::string> Want = kSelectorRead;
    Want.push_back("R LSR0");
    Want.push_back("R LSR1");
    EXPECT_EQ(TokensSince(M, Mark), Want) << Join(TokensSince(M, Mark));
    EXPECT_EQ(M.Devices().HostBridge().ReadsOf(0xFC, 1), SelectorReads + 1);
    for (unsigned U = 0; U < 2; ++U) {
      Uart16550 &Uart = M.Devices().Uart(U);
      EXPECT_EQ(Uart.PeekLsr() & 0x60, 0x60) << "UART " << U;
      EXPECT_EQ(Uart.CountFate(UartByteFate::InFlight), 0u) << "UART " << U;
      EXPECT_EQ(Uart.Writes(UartRegister::Fcr), 0u) << "UART " << U;
    }
  }
}

TEST(SerialPortWrite, NullBufferTouchesNoPort) {
  PlatformConfig Config = ConsoleConfig();
  Config.Board.FifoSelector = 4;
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  auto *Write = M.Symbol<SerialPortWriteFn>("SerialPortWrite");
  ASSERT_NE(Write, nullptr);
  for (UINTN Count : {UINTN(0), UINTN(17)}) {
    const uint64_t Accesses = M.Trace().Count();
    UINTN Result = 0xBAD;
    ASSERT_TRUE(M.Call([&] { Result = Write(nullptr, Count); }));
    EXPECT_EQ(Result, 0u) << Count;
    EXPECT_EQ(M.Trace().Count(), Accesses) << Count;
  }
}

// Strict mode resets the first UART's FIFOs at every call; lines written back
// to back must still reach both UARTs whole, as in normal mode.
TEST(SerialPortWrite, StrictModeLosesNothingBetweenLines) {
  for (uint8_t Selector : {uint8_t(0x00), uint8_t(0x04)}) {
    SCOPED_TRACE(testing::Message() << "selector " << unsigned(Selector));
    PlatformConfig Config = ConsoleConfig();
    Config.Board.FifoSelector = Selector;
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    ASSERT_EQ(RaiseConfigureSmi(M).Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
    const std::string Lines = "first line, longer than one burst\nsecond line\n";
    EXPECT_EQ(WriteConsole(M, "first line, longer than one burst\n"), 34u);
    EXPECT_EQ(WriteConsole(M, "second line\n"), 12u);
    ASSERT_EQ(FlushConsole(M), 0u);
    for (unsigned U = 0; U < 2; ++U) {
      Uart16550 &Uart = M.Devices().Uart(U);
      EXPECT_EQ(Uart.CountFate(UartByteFate::Lost) + Uart.CountFate(UartByteFate::Dropped), 0u) << "UART " << U;
      EXPECT_EQ(Tail(Uart.Text(), Uart.Text().size() - Lines.size()), Lines) << "UART " << U;
    }
    EXPECT_EQ(M.Devices().Uart(0).Text(), M.Devices().Uart(1).Text());
  }
}

} // namespace
} // namespace emu::console
