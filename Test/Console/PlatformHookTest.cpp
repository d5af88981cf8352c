// The platform hook at load: the LPC decode pair, its two mirrors in the
// register window, and the Super I/O's two serial logical devices.
#include "ConsoleFixture.h"

namespace emu::console {
namespace {

// Keeps the tokens that start with one of the prefixes, in trace order. The break adds a token
// once even if several prefixes match it.
std::vector<std::string> Filter(const std::vector<std::string> &Tokens, const std::vector<std::string> &Prefixes) {
  std::vector<std::string> Out;
  for (const std::string &T : Tokens) {
    for (const std::string &P : Prefixes) {
      if (T.rfind(P, 0) == 0) {
        Out.push_back(T);
        break;
      }
    }
  }
  return Out;
}

TEST(PlatformHook, SuperIoIsProgrammedUnlessASerialDeviceIsActive) {
  struct Case {
    bool Present;
    uint8_t Ld3;
    uint8_t Ld2;
    bool Programs;
  };
  // A device counts as active when its register reads exactly 0x01. 0x81 has bit 0 set and still
  // leads to programming, as does 0xFF. One active device of the two is enough to leave both
  // alone.
  const Case Cases[] = {
      {true, 0x01, 0x00, false}, {true, 0x00, 0x01, false}, {true, 0x01, 0x01, false}, {true, 0x00, 0x00, true},
      {true, 0xFF, 0xFF, true},  {true, 0x81, 0x00, true},  {true, 0x00, 0x81, true},  {false, 0, 0, true},
  };
  // Device 3 is selected and its register 0x30 read, then the same for device 2. The second read
  // is expected even when the first already found an active device. Read tokens carry no value, so
  // one list serves every case.
  const std::vector<std::string> Probe = {"W8 4E=07", "W8 4F=03", "W8 4E=30", "R8 4F", "W8 4E=07", "W8 4F=02", "W8 4E=30", "R8 4F"};
  // Index and data pairs, five for each device: select it, set the high and low base bytes (0x03
  // and 0xF8 give 0x3F8), set the interrupt, and activate it last, once its resources are in
  // place.
  const char *Pairs[10][2] = {{"07", "03"}, {"60", "03"}, {"61", "F8"}, {"70", "04"}, {"30", "01"},
                              {"07", "02"}, {"60", "02"}, {"61", "F8"}, {"70", "03"}, {"30", "01"}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << (C.Present ? "" : "no Super I/O; ") << "LD3 0x" << std::hex << unsigned(C.Ld3) << ", LD2 0x"
                                    << unsigned(C.Ld2));
    PlatformConfig Config = ConsoleConfig();
    Config.Board.SuperIoPresent = C.Present;
    Config.Board.SuperIoActivate[3] = C.Ld3;
    Config.Board.SuperIoActivate[2] = C.Ld2;
    // Bases of 0 at power-on, so that only the table can place the devices.
    Config.Board.SuperIoIoBase[3] = 0;
    Config.Board.SuperIoIoBase[2] = 0;
    Machine M(Config);
    // Tracing has to be on before Load, because the hook runs during load.
    M.Trace().Enable(true);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);

    std::vector<std::string> Want = Probe;
    if (C.Programs) {
      for (auto &P : Pairs) {
        Want.push_back(std::string("W8 4E=") + P[0]);
        Want.push_back(std::string("W8 4F=") + P[1]);
      }
    }
    // Reads of the index port are kept too, although none is expected, so that a stray one makes
    // the comparison fail.
    std::vector<std::string> Got = Filter(TraceView().Tokens(M.Trace().Records()), {"W8 4E", "W8 4F", "R8 4E", "R8 4F"});
    EXPECT_EQ(Got, Want) << Join(Got);

    // With no chip there is no device state to look at, and the trace comparison above is the
    // whole check for that case.
    if (SuperIo *Sio = M.Devices().SuperIoChip()) {
      // Both paths end on device 2: the probe reads it last, and the table programs it last.
      EXPECT_EQ(Sio->SelectedDevice(), 2);
      EXPECT_EQ(Sio->Activate(3), C.Programs ? 0x01 : C.Ld3);
      EXPECT_EQ(Sio->Activate(2), C.Programs ? 0x01 : C.Ld2);
      EXPECT_EQ(Sio->IoBase(3), C.Programs ? 0x3F8 : 0);
      EXPECT_EQ(Sio->IoBase(2), C.Programs ? 0x2F8 : 0);
      EXPECT_EQ(Sio->Irq(3), C.Programs ? 4 : 0);
      EXPECT_EQ(Sio->Irq(2), C.Programs ? 3 : 0);
      EXPECT_TRUE(Sio->Notes().Empty());
    }
  }
}

TEST(PlatformHook, DecodePairAndMirrorsAreSetUnderTheirMasks) {
  struct Case {
    uint32_t BaseRegister;
    uint32_t DecodePair;
    uint32_t RangeBefore, EnableBefore;
    uint32_t RangeAfter, EnableAfter;
  };
  // The range mirror gets bits 4 and 12 set and bits 0-2, 5, 6, 8 and 9 cleared; the rest is kept,
  // so 0x12345678 becomes 0x12345418. The enable mirror gets bits 0, 1 and 3 set and bit 2
  // cleared, so 0x9ABCDEF0 becomes 0x9ABCDEFB. Starting from all zeros shows the bits that are
  // set, and from all ones those that are cleared.
  const Case Cases[] = {
      {0xFD000000u, 0x00000000u, 0x00000000u, 0x00000000u, 0x00001010u, 0x0000000Bu},
      {0xFD000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFC98u, 0xFFFFFFFBu},
      // Low bits of the base register are not part of the base.
      {0xE00000A5u, 0x12345678u, 0x12345678u, 0x9ABCDEF0u, 0x12345418u, 0x9ABCDEFBu},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "base register 0x" << std::hex << C.BaseRegister << ", mirrors 0x" << C.RangeBefore << "/0x"
                                    << C.EnableBefore);
    PlatformConfig Config = ConsoleConfig();
    Config.Board.WindowBaseRegister = C.BaseRegister;
    Config.Board.DecodePair = C.DecodePair;
    Config.Board.RangeMirror = C.RangeBefore;
    Config.Board.EnableMirror = C.EnableBefore;
    Machine M(Config);
    M.Trace().Enable(true);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);

    RegisterWindow *Window = M.Devices().Window();
    ASSERT_NE(Window, nullptr);
    EXPECT_EQ(Window->RangeMirror(), C.RangeAfter);
    EXPECT_EQ(Window->EnableMirror(), C.EnableAfter);
    // One read and one write for each mirror: the old value is fetched once, changed under the
    // mask and stored whole.
    EXPECT_EQ(Window->RangeMirrorReads(), 1u);
    EXPECT_EQ(Window->EnableMirrorReads(), 1u);
    // This has to stop the test on failure, since the lines below index both entries. They also
    // fix the order, range before enable.
    ASSERT_EQ(Window->Writes().size(), 2u);
    EXPECT_EQ(Window->Writes()[0].Offset, RegisterWindow::kRangeMirrorOffset);
    EXPECT_EQ(Window->Writes()[1].Offset, RegisterWindow::kEnableMirrorOffset);
    EXPECT_EQ(Window->Writes()[0].Width, 4);
    EXPECT_EQ(Window->Writes()[1].Width, 4);

    PciLpcBridge &Lpc = M.Devices().LpcBridge();
    // Unlike the mirrors, the decode pair is written without being read, so the result is the same
    // whatever DecodePair held before.
    EXPECT_EQ(Lpc.DecodePair(), 0x340B1010u);
    EXPECT_EQ(Lpc.DecodePairReads(), 0u);
    EXPECT_EQ(Lpc.DecodePairWrites(), 1u);
    // The mirrors are the only memory-mapped registers the module touches.
    std::vector<std::string> Mmio = Filter(TraceView().Tokens(M.Trace().Records()), {"MR ", "MW "});
    // Two reads and two writes. TraceView folds repeated reads of a UART's LSR alone, so a
    // repeated read of a mirror would show up in this count.
    EXPECT_EQ(Mmio.size(), 4u) << Join(Mmio);
  }
}

TEST(PlatformHook, NoWindowMeansNoMirrorWrites) {
  struct Case {
    const char *What;
    bool Present;
    uint32_t BaseRegister;
  };
  const Case Cases[] = {
      {"0:31.1 absent, its base register reads all ones", false, 0},
      {"base register 0", true, 0x00000000u},
      {"base register with only low bits", true, 0x000000FFu},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PlatformConfig Config = ConsoleConfig();
    Config.Board.WindowFunctionPresent = C.Present;
    Config.Board.WindowBaseRegister = C.BaseRegister;
    // Starts at a value other than the one expected below, so the check on the decode pair can
    // pass only if the hook wrote it.
    Config.Board.DecodePair = 0xFFFFFFFFu;
    Machine M(Config);
    M.Trace().Enable(true);
    ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.ModuleFault().value_or("");
    ASSERT_EQ(M.Devices().Window(), nullptr);

    std::vector<std::string> Tokens = TraceView().Tokens(M.Trace().Records());
    EXPECT_TRUE(Filter(Tokens, {"MR ", "MW "}).empty()) << Join(Filter(Tokens, {"MR ", "MW "}));
    // The rest of the hook goes on: decode pair, Super I/O, and a working console.
    EXPECT_EQ(M.Devices().LpcBridge().DecodePair(), 0x340B1010u);
    EXPECT_EQ(M.Devices().LpcBridge().DecodePairReads(), 0u);
    ASSERT_NE(M.Devices().SuperIoChip(), nullptr);
    EXPECT_EQ(M.Devices().SuperIoChip()->Activate(3), 0x01);
    EXPECT_EQ(M.Devices().SuperIoChip()->Activate(2), 0x01);
    // The address port is left at bus 0, device 31, function 0, offset 0x80, which is the decode
    // pair: 0x80000000 + (31 << 11) + 0x80 = 0x8000F880.
    EXPECT_EQ(M.Devices().Pci().Address(), 0x8000F880u);
    EXPECT_FALSE(M.Devices().Uart(0).Text().empty());
  }
}

// Hooks that leave out a step, against the module's own. The faulty ones
// are the module's Super I/O half alone, or the module's sequence written
// to the bus with one pair changed or left out.
enum class Hook { Module, SuperIoHalfOnly, Device3NotActivated, Device3AtAnotherBase };

// Runs one variant on a machine that has not been loaded, so nothing else has touched the ports.
// It returns void because the ASSERT macros need that.
void RunHook(Machine &M, Hook Variant) {
  if (Variant == Hook::Module || Variant == Hook::SuperIoHalfOnly) {
    auto *Fn = M.Symbol<VoidFn>(Variant == Hook::Module ? "EnableSerialPortDecode" : "EnableSuperIoSerialPorts");
    ASSERT_NE(Fn, nullptr);
    ASSERT_TRUE(M.Call([&] { Fn(); }));
    return;
  }
  M.Bus().Write(0xCF8, 4, 0x8000F880u);
  M.Bus().Write(0xCFC, 4, 0x340B1010u);
  const uint8_t Table[10][2] = {{0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
                                {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01}};
  for (size_t Pair = 0; Pair < 10; ++Pair) {
    // Pairs 0 to 4 belong to device 3, and pair 4 is its activation. Index and data writes are
    // both skipped, so the register keeps its power-on value.
    if (Variant == Hook::Device3NotActivated && Pair == 4) {
      continue;
    }
    M.Bus().Write(0x4E, 1, Table[Pair][0]);
    // Pair 2 is the low base byte of device 3. With 0xE8 in place of 0xF8 the base becomes 0x03E8,
    // while device 2 is still programmed as usual.
    M.Bus().Write(0x4F, 1, Variant == Hook::Device3AtAnotherBase && Pair == 2 ? 0xE8 : Table[Pair][1]);
  }
}

// On a board whose earlier stages opened the serial ports, a hook that skips
// a step can go unnoticed. With the ports closed at power-on, this board's
// default, only the whole hook leaves both UARTs reachable, and the report
// names the register that kept the other silent.
TEST(PlatformHook, OnlyTheWholeHookOpensBothConsolesOnAClosedBoard) {
  struct Case {
    Hook Variant;
    bool OpenAtPowerOn;
    bool FirstHears, SecondHears;
    const char *FirstSilence; // what the report names for the first UART
  };
  // A board opened earlier hides a step that is left out, because the power-on value stands in for
  // it. It does not hide a wrong base, because the hook overwrites the good one; that variant
  // fails on both boards.
  const Case Cases[] = {
      {Hook::Module, false, true, true, nullptr},
      {Hook::Module, true, true, true, nullptr},
      {Hook::SuperIoHalfOnly, false, false, false, "the LPC decode pair (PCI 0:31.0 offset 0x80) held 0x00000000"},
      {Hook::SuperIoHalfOnly, true, true, true, nullptr},
      {Hook::Device3NotActivated, false, false, true, "logical device 3 was inactive (activate register 0x30 = 0x00)"},
      {Hook::Device3NotActivated, true, true, true, nullptr},
      {Hook::Device3AtAnotherBase, false, false, true, "logical device 3 was active at 0x03E8 (base registers 0x60/0x61)"},
      {Hook::Device3AtAnotherBase, true, false, true, "logical device 3 was active at 0x03E8 (base registers 0x60/0x61)"},
  };
  // Indexed by the value of Hook, so the order has to follow the enumerators.
  const char *const kNames[] = {"the module's hook", "its Super I/O half alone", "logical device 3 not activated",
                                "logical device 3 at 0x3E8"};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << kNames[int(C.Variant)] << (C.OpenAtPowerOn ? ", board open at power-on" : ", board closed"));
    PlatformConfig Config = ConsoleConfig();
    if (C.OpenAtPowerOn) {
      Config.Board.DecodePair = 0x340B1010u;
      Config.Board.SuperIoActivate[3] = 0x01;
      Config.Board.SuperIoActivate[2] = 0x01;
    }
    Machine M(Config);
    RunHook(M, C.Variant);
    // The line set-up comes after the hook because its writes, too, reach a UART only through an
    // open decode and an active device.
    SetUpUartsOnTheBus(M);
    WriteConsole(M, "probe\n");

    BoardReport Report = M.Devices().Report();
    // The text is compared whole: without a load there are no start-up lines ahead of the probe.
    EXPECT_EQ(Report.Uarts[0].Text, C.FirstHears ? "probe\n" : "") << Report.Format();
    EXPECT_EQ(Report.Uarts[1].Text, C.SecondHears ? "probe\n" : "") << Report.Format();
    if (C.FirstSilence == nullptr) {
      EXPECT_TRUE(Report.Uarts[0].Routing.empty()) << Report.Format();
    } else {
      // The size check guards the index on the next line and also requires a single reason for the
      // silence.
      ASSERT_EQ(Report.Uarts[0].Routing.size(), 1u) << Report.Format();
      EXPECT_NE(Report.Uarts[0].Routing[0].find(C.FirstSilence), std::string::npos) << Report.Format();
    }
  }
}

} // namespace
} // namespace emu::console
