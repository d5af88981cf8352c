// The platform hook at load: the LPC decode pair, its two mirrors in the
// register window, and the Super I/O's two serial logical devices.
#include "ConsoleFixture.h"

namespace emu::console {
namespace {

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
  const Case Cases[] = {
      {true, 0x01, 0x00, false}, {true, 0x00, 0x01, false}, {true, 0x01, 0x01, false}, {true, 0x00, 0x00, true},
      {true, 0xFF, 0xFF, true},  {true, 0x81, 0x00, true},  {true, 0x00, 0x81, true},  {false, 0, 0, true},
  };
  const std::vector<std::string> Probe = {"W8 4E=07", "W8 4F=03", "W8 4E=30", "R8 4F", "W8 4E=07", "W8 4F=02", "W8 4E=30", "R8 4F"};
  const char *Pairs[10][2] = {{"07", "03"}, {"60", "03"}, {"61", "F8"}, {"70", "04"}, {"30", "01"},
                              {"07", "02"}, {"60", "02"}, {"61", "F8"}, {"70", "03"}, {"30", "01"}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << (C.Present ? "" : "no Super I/O; ") << "LD3 0x" << std::hex << unsigned(C.Ld3) << ", LD2 0x"
                                    << unsigned(C.Ld2));
    PlatformConfig Config = ConsoleConfig();
    Config.Board.SuperIoPresent = C.Present;
    Config.Board.SuperIoActivate[3] = C.Ld3;
    Config.Board.SuperIoActivate[2] = C.Ld2;
    Machine M(Config);
    M.Trace().Enable(true);
    ASSERT_EQ(M.Load(), EFI_SUCCESS);

    std::vector<std::string> Want = Probe;
    if (C.Programs) {
      for (auto &P : Pairs) {
        Want.push_back(std::string("W8 4E=") + P[0]);
        Want.push_back(std::string("W8 4F=") + P[1]);
      }
    }
    std::vector<std::string> Got = Filter(TraceView().Tokens(M.Trace().Records()), {"W8 4E", "W8 4F", "R8 4E", "R8 4F"});
    EXPECT_EQ(Got, Want) << Join(Got);

    if (SuperIo *Sio = M.Devices().SuperIoChip()) {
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
    EXPECT_EQ(Window->RangeMirrorReads(), 1u);
    EXPECT_EQ(Window->EnableMirrorReads(), 1u);
    ASSERT_EQ(Window->Writes().size(), 2u);
    EXPECT_EQ(Window->Writes()[0].Offset, RegisterWindow::kRangeMirrorOffset);
    EXPECT_EQ(Window->Writes()[1].Offset, RegisterWindow::kEnableMirrorOffset);
    EXPECT_EQ(Window->Writes()[0].Width, 4);
    EXPECT_EQ(Window->Writes()[1].Width, 4);

    PciLpcBridge &Lpc = M.Devices().LpcBridge();
    EXPECT_EQ(Lpc.DecodePair(), 0x340B1010u);
    EXPECT_EQ(Lpc.DecodePairReads(), 0u);
    EXPECT_EQ(Lpc.DecodePairWrites(), 1u);
    // The mirrors are the only memory-mapped registers the module touches.
    std::vector<std::string> Mmio = Filter(TraceView().Tokens(M.Trace().Records()), {"MR ", "MW "});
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
    EXPECT_EQ(M.Devices().Pci().Address(), 0x8000F880u);
    EXPECT_FALSE(M.Devices().Uart(0).Text().empty());
  }
}

} // namespace
} // namespace emu::console
