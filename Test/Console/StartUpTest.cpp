// The console as the module brings it up at load: the platform hook, the
// baud cell, each UART's programming, and the message-level mask.
#include "ConsoleFixture.h"

#include <algorithm>

namespace emu::console {
namespace {

// Super I/O register writes: number to 0x4E, value to 0x4F.
void SioWrite(std::vector<std::string> &Out, const char *Register, const char *Value) {
  Out.push_back(std::string("W8 4E=") + Register);
  Out.push_back(std::string("W8 4F=") + Value);
}

// Detection and programming of one UART found with LCR 0.
void FreshUartSequence(std::vector<std::string> &Out, char U, const char *Dll) {
  // Builds one trace token. With U '0', Reg("W", "DLL", "0C") gives "W DLL0=0C" and Reg("R",
  // "LCR") gives "R LCR0"; a null Value marks a read, which carries no data.
  auto Reg = [U](const char *Dir, const char *Name, const char *Value = nullptr) {
    return std::string(Dir) + " " + Name + U + (Value != nullptr ? std::string("=") + Value : "");
  };
  // The first seven tokens open the divisor latch (LCR bit 7), read the divisor and put LCR back
  // to 00. After the LSR read come the writes: the latch is opened again because DLL and DLM share
  // their ports with the data and interrupt-enable registers, and 03 both closes it and sets 8N1.
  // LCR is thus written four times, the count the later reprogramming test relies on.
  for (const std::string &T : {Reg("R", "LCR"), Reg("R", "LCR"), Reg("W", "LCR", "80"), Reg("R", "DLM"), Reg("R", "DLL"), Reg("R", "LCR"),
                               Reg("W", "LCR", "00"), Reg("R", "LSR"), Reg("W", "LCR", "80"), Reg("W", "DLM", "00"), Reg("W", "DLL", Dll),
                               Reg("W", "LCR", "03"), Reg("W", "FCR", "00"), Reg("W", "FCR", "01"), Reg("W", "MCR", "00")}) {
    Out.push_back(T);
  }
}

TEST(StartUp, HardwareIsReachedInTheOrderGiven) {
  // 9600 baud, so that the divisor bytes differ from the defaults.
  Machine M(ConsoleConfig(0x06));
  // Tracing starts before Load because the accesses compared below are made during the load
  // itself.
  M.Trace().Enable(true);
  ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.ModuleFault().value_or("");

  // The CF8 values are PCI configuration addresses: 8000F910 is bus 0, device 31, function 1,
  // register 0x10, and 8000F880 is device 31, function 0, register 0x80. Each mirror register is
  // read before it is written, while the decode pair is written outright.
  std::vector<std::string> Want = {
      "W32 CF8=8000F910", "R32 CFC",              // window base
      "MR FDEF2770",      "MW FDEF2770=00001010", // decode-range mirror
      "MR FDEF2774",      "MW FDEF2774=0000000B", // decode-enable mirror
      "W32 CF8=8000F880", "W32 CFC=340B1010",     // decode pair, never read
  };
  // Register 07 selects a logical device and 30 holds its activation. Both devices are checked, 3
  // and then 2, before either is programmed.
  SioWrite(Want, "07", "03");
  Want.push_back("W8 4E=30");
  Want.push_back("R8 4F");
  SioWrite(Want, "07", "02");
  Want.push_back("W8 4E=30");
  Want.push_back("R8 4F");
  // Each row of five selects a device, sets its base from a high and a low byte (03 and F8 give
  // 0x3F8), then its interrupt, and activates it last, once its resources are in place.
  const char *Pairs[10][2] = {{"07", "03"}, {"60", "03"}, {"61", "F8"}, {"70", "04"}, {"30", "01"},
                              {"07", "02"}, {"60", "02"}, {"61", "F8"}, {"70", "03"}, {"30", "01"}};
  for (auto &P : Pairs) {
    SioWrite(Want, P[0], P[1]);
  }
  // The baud cell is read once, ahead of both UARTs. Its value 0x06 gives divisor 12, hence the
  // low byte 0C in both sequences.
  Want.push_back("W8 70=6F");
  Want.push_back("R8 71");
  FreshUartSequence(Want, '0', "0C");
  FreshUartSequence(Want, '1', "0C");
  for (const char *Cell : {"7A", "7B", "7C", "7D"}) {
    Want.push_back(std::string("W8 70=") + Cell);
    Want.push_back("R8 71");
  }
  // The first line's FIFO selector read keeps the address register.
  for (const char *T : {"R32 CF8", "W32 CF8=800000FC", "R8 CFC", "W32 CF8=8000F880", "R IIR0"}) {
    Want.push_back(T);
  }

  std::vector<std::string> Got = TraceView(0, 0).Tokens(M.Trace().Records());
  // Only the start of the trace is compared, up to the first FIFO status read. The size check must
  // come first, since resize would pad a short trace with empty tokens.
  ASSERT_GE(Got.size(), Want.size()) << Join(Got);
  Got.resize(Want.size());
  EXPECT_EQ(Got, Want) << Join(Got);

  // Every later selector read restored what the hook left.
  EXPECT_EQ(M.Devices().Pci().Address(), 0x8000F880u);
  // 0x7D is the last of the four mask cells, so no CMOS index was written after the mask was read.
  EXPECT_EQ(M.Devices().Cmos().Index(), 0x7D);
}

TEST(StartUp, BaudCellSelectsTheDivisorOfBothUarts) {
  struct Case {
    uint8_t Cell;
    uint16_t Divisor;
    const char *Settings;
  };
  // Bits 2:1 of the cell choose the divisor and the other bits are ignored: 0xF9 has 00 there and
  // gives 1, 0xFE has 11 and gives 12. The speed is 115200 over the divisor, so 6 gives 19200.
  const Case Cases[] = {
      {0x00, 1, "115200 8N1"}, {0x01, 1, "115200 8N1"}, {0xF9, 1, "115200 8N1"}, {0x02, 2, "57600 8N1"},
      {0x04, 6, "19200 8N1"},  {0x05, 6, "19200 8N1"},  {0x06, 12, "9600 8N1"},  {0xFE, 12, "9600 8N1"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "cell 0x6F = 0x" << std::hex << unsigned(C.Cell));
    Machine M(ConsoleConfig(C.Cell));
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    // One read serves both UARTs.
    EXPECT_EQ(M.Devices().Cmos().Reads(0x6F), 1u);
    for (unsigned U = 0; U < 2; ++U) {
      Uart16550 &Uart = M.Devices().Uart(U);
      EXPECT_EQ(Uart.Divisor(), C.Divisor) << "UART " << U;
      EXPECT_EQ(Uart.Lcr(), 0x03) << "UART " << U;
      EXPECT_EQ(Uart.Mcr(), 0x00) << "UART " << U;
      EXPECT_TRUE(Uart.FifosEnabled()) << "UART " << U;
      // The start-up line went out at that speed and format only.
      EXPECT_FALSE(Uart.Text().empty()) << "UART " << U;
      EXPECT_EQ(Uart.LineSettingsText(), std::vector<std::string>{C.Settings}) << "UART " << U;
    }
    BoardReport R = M.Devices().Report();
    EXPECT_FALSE(R.Uarts[0].BaudMismatch || R.Uarts[1].BaudMismatch) << R.Format();
  }
}

TEST(StartUp, UartAlreadyAtTheFormatAndDivisorIsLeftAlone) {
  struct Case {
    const char *What;
    uint8_t Lcr;
    uint16_t Divisor;
    uint8_t Cell;
    bool Reprogrammed;
    uint8_t FinalLcr;
    bool Heard = true; // the line carries the console
  };
  // A UART is left alone only if its format bits and its whole 16-bit divisor match. 0x0101 shares
  // the low byte of divisor 1 but differs in the high byte, so it is reprogrammed. The detection
  // clears LCR bit 7 in either case, which is why 0x83 ends as 0x03 and 0xC3 as 0x43.
  const Case Cases[] = {
      {"8N1 at 115200", 0x03, 1, 0x00, false, 0x03},
      {"8N1 at 9600", 0x03, 12, 0x06, false, 0x03},
      {"8N1 with the latch left open", 0x83, 6, 0x04, false, 0x03},
      {"7N1 at the wanted divisor", 0x02, 1, 0x00, true, 0x03},
      {"8E1 at the wanted divisor", 0x1B, 1, 0x00, true, 0x03},
      {"8N1 at another divisor", 0x03, 2, 0x00, true, 0x03},
      {"8N1, divisor low byte matches but high does not", 0x03, 0x0101, 0x00, true, 0x03},
      // The format bits ignore break: counted as set up, the line stays at break.
      {"8N1 at break, the wanted divisor", 0xC3, 1, 0x00, false, 0x43, false},
      {"8N1 at break, another divisor", 0xC3, 2, 0x00, true, 0x03},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PlatformConfig Config = ConsoleConfig(C.Cell);
    for (UartConfig &U : Config.Board.Uarts) {
      U.InitialLcr = C.Lcr;
      U.InitialDivisor = C.Divisor;
      // A UART that is left alone gets no FCR write, so with its FIFOs off the first burst's FIFO
      // test would stop the write and the line would stay silent.
      U.FifoEnabled = true; // as earlier firmware left it
    }
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    // Covers just the cells used in the table; a row with another baud cell needs its divisor
    // added here.
    const uint16_t Wanted = C.Cell == 0x06 ? 12 : (C.Cell == 0x04 ? 6 : 1);
    for (unsigned U = 0; U < 2; ++U) {
      Uart16550 &Uart = M.Devices().Uart(U);
      EXPECT_EQ(Uart.Lcr(), C.FinalLcr) << "UART " << U;
      EXPECT_EQ(Uart.Divisor(), Wanted) << "UART " << U;
      // Two LCR writes open and close the latch to read the divisor; reprogramming adds two more.
      EXPECT_EQ(Uart.Writes(UartRegister::Lcr), C.Reprogrammed ? 4u : 2u) << "UART " << U;
      EXPECT_EQ(Uart.Writes(UartRegister::Dlm), C.Reprogrammed ? 1u : 0u) << "UART " << U;
      EXPECT_EQ(Uart.Writes(UartRegister::Dll), C.Reprogrammed ? 1u : 0u) << "UART " << U;
      EXPECT_EQ(Uart.Writes(UartRegister::Fcr), C.Reprogrammed ? 2u : 0u) << "UART " << U;
      EXPECT_EQ(Uart.Writes(UartRegister::Mcr), C.Reprogrammed ? 1u : 0u) << "UART " << U;
      // IER shares its port with DLM, so a divisor byte written with the latch closed would be
      // counted here.
      EXPECT_EQ(Uart.Writes(UartRegister::Ier), 0u) << "UART " << U;
      EXPECT_EQ(Uart.Reads(UartRegister::Msr), 0u) << "UART " << U;
      EXPECT_EQ(!Uart.Text().empty(), C.Heard) << "UART " << U;
      EXPECT_EQ(Uart.CountFate(UartByteFate::Masked) != 0, !C.Heard) << "UART " << U;
    }
  }
}

// A console whose set-up leaves LCR bit 6 on: the bytes go through the
// transmitter as ever, but the line carries none of them, and the line
// settings say break.
TEST(StartUp, ConsoleThatSetsBreakCarriesNothing) {
  struct Case {
    const char *What;
    uint8_t Lcr;
    const char *Text;
    size_t Masked;
    const char *Settings;
  };
  // 0x43 is 0x03 with bit 6 added, so the format is still 8N1. All six bytes of "probe\n" are then
  // counted as masked.
  const Case Cases[] = {
      {"8N1, as the module writes it", 0x03, "probe\n", 0, "115200 8N1"},
      {"8N1 with break", 0x43, "", 6, "115200 8N1 break"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Machine M(ConsoleConfig());
    // The hook is called on its own in place of Load, so no start-up line comes before the probe
    // and the text can be compared whole.
    auto *Hook = M.Symbol<VoidFn>("EnableSerialPortDecode");
    ASSERT_NE(Hook, nullptr);
    ASSERT_TRUE(M.Call([&] { Hook(); }));
    SetUpUartsOnTheBus(M, C.Lcr);
    // The result is 6 in both cases: it counts bytes handed to the transmitters, not bytes the
    // line carried.
    EXPECT_EQ(WriteConsole(M, "probe\n"), 6u);
    ASSERT_EQ(FlushConsole(M), 0u);
    for (unsigned U = 0; U < 2; ++U) {
      Uart16550 &Uart = M.Devices().Uart(U);
      EXPECT_EQ(Uart.Text(), C.Text) << "UART " << U;
      EXPECT_EQ(Uart.CountFate(UartByteFate::Masked), C.Masked) << "UART " << U;
      EXPECT_EQ(Uart.LineSettingsText(), std::vector<std::string>{C.Settings}) << "UART " << U;
    }
  }
}

TEST(StartUp, MaskIsReadOnceFromItsFourCellsAndKept) {
  struct Case {
    uint8_t Cells[4]; // 0x7A .. 0x7D
    uint32_t Mask;
    bool InfoPrints;
  };
  // The lowest cell holds the lowest byte, so 78 56 34 12 reads as 0x12345678. The information
  // line needs bit 6 (0x40), which the first two masks have and 0x80000000 lacks.
  const Case Cases[] = {
      {{0x40, 0x00, 0x00, 0x80}, 0x80000040u, true},
      {{0x78, 0x56, 0x34, 0x12}, 0x12345678u, true},
      {{0x00, 0x00, 0x00, 0x80}, 0x80000000u, false},
      {{0x00, 0x00, 0x00, 0x00}, 0x00000000u, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << C.Mask);
    PlatformConfig Config = ConsoleConfig();
    std::copy(std::begin(C.Cells), std::end(C.Cells), Config.Board.CmosCells.begin() + 0x7A);
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);
    auto *Level = M.Symbol<GetDebugPrintErrorLevelFn>("GetDebugPrintErrorLevel");
    ASSERT_NE(Level, nullptr);
    UINT32 Got = 0xDEADBEEF;
    ASSERT_TRUE(M.Call([&] { Got = Level(); }));
    EXPECT_EQ(Got, C.Mask);

    // Later cell contents are not seen, whatever the first read gave.
    for (uint8_t Cell = 0x7A; Cell <= 0x7D; ++Cell) {
      // A second read of the cells would now give 0xFFFFFFFF, which no row expects.
      M.Devices().Cmos().SetCell(Cell, 0xFF);
    }
    SmiResult R = RaiseConfigureSmi(M);
    ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS}) << R.Fault;
    ASSERT_TRUE(M.Call([&] { Got = Level(); }));
    EXPECT_EQ(Got, C.Mask);
    for (uint8_t Cell = 0x7A; Cell <= 0x7D; ++Cell) {
      // The load, both level calls and the SMI share a single read. The zero row shows that a mask
      // of 0 is kept like any other and not taken for one still to be read.
      EXPECT_EQ(M.Devices().Cmos().Reads(Cell), 1u) << "cell 0x" << std::hex << unsigned(Cell);
    }

    std::string Text = M.Devices().Uart(0).Text();
    EXPECT_EQ(Text.find("MovraSmaConfigureSoftSmiHandler() : Start\n") != std::string::npos, C.InfoPrints) << Text;
    if (C.Mask == 0) {
      EXPECT_EQ(Text, "");
      EXPECT_EQ(M.Devices().Uart(1).Text(), "");
    }
  }
}

TEST(StartUp, AssertionLinesPrintUnderAZeroMask) {
  PlatformConfig Config = ConsoleConfig(0x00, 0);
  // Without this protocol an assertion on a failed status fires during the load, yet Load still
  // returns success.
  Config.Protocols.PointerChecker = false;
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.ModuleFault().value_or("");
  ASSERT_FALSE(M.Breakpoints().empty());
  for (unsigned U = 0; U < 2; ++U) {
    std::string Text = M.Devices().Uart(U).Text();
    // The assertion text is printed whatever the mask says, while the debug message ahead of it
    // passes through the mask and is dropped.
    EXPECT_NE(Text.find("ASSERT [ZuldMovraSmm] "), std::string::npos) << Text;
    EXPECT_NE(Text.find(": !EFI_ERROR (Status)\n"), std::string::npos) << Text;
    // Its DEBUG_ERROR prelude is masked.
    EXPECT_EQ(Text.find("ASSERT_EFI_ERROR (Status ="), std::string::npos) << Text;
  }
  EXPECT_EQ(M.Devices().Uart(0).Text(), M.Devices().Uart(1).Text());
  EXPECT_EQ(M.Devices().Cmos().Reads(0x7A), 1u);
  EXPECT_EQ(M.Devices().Cmos().Reads(0x7D), 1u);
}

} // namespace
} // namespace emu::console
