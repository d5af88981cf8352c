// Which accesses to a COM range reach its UART: the LPC decode pair first,
// then the Super I/O logical device that owns the UART.
#include "BoardFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace emu::test {
namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kLcr = 3;

TEST(SerialRoute, ComRangeReachesItsUartOnlyWhenDecodedAndOwnedThere) {
  struct Case {
    const char *What;
    uint32_t DecodePair;
    bool SuperIoPresent;
    uint8_t Activate; // logical device 3
    uint16_t Base;
    const char *Silence; // nullptr: the UART answers; else what the report names
  };
  const Case Cases[] = {
      {"as the module opens it", 0x340B1010u, true, 0x01, 0x3F8, nullptr},
      {"COM B routed to 0x3F8", 0x00020000u, true, 0x01, 0x3F8, nullptr},
      {"activate bit 0 among others", 0x340B1010u, true, 0x81, 0x3F8, nullptr},
      {"no Super I/O: the decode pair alone", 0x00010000u, false, 0x00, 0x000, nullptr},
      {"decode pair closed", 0x00000000u, true, 0x01, 0x3F8,
       "the LPC decode pair (PCI 0:31.0 offset 0x80) held 0x00000000: COM A disabled (bit 16 clear), COM B disabled (bit 17 clear)"},
      {"ranges without their enables", 0x00001010u, true, 0x01, 0x3F8, "held 0x00001010: COM A disabled (bit 16 clear)"},
      {"COM A enabled at 0x2F8", 0x00010001u, true, 0x01, 0x3F8, "COM A enabled at 0x2F8 (bit 16 set, bits 2:0 = 1)"},
      {"COM B enabled at 0x3E8", 0x00020070u, true, 0x01, 0x3F8, "COM B enabled at 0x3E8 (bit 17 set, bits 6:4 = 7)"},
      {"no Super I/O, decode pair closed", 0x00000000u, false, 0x00, 0x000, "COM A disabled (bit 16 clear)"},
      {"logical device 3 inactive", 0x340B1010u, true, 0x00, 0x3F8,
       "Super I/O logical device 3 was inactive (activate register 0x30 = 0x00)"},
      {"logical device 3 at 0x3E8", 0x340B1010u, true, 0x01, 0x3E8,
       "Super I/O logical device 3 was active at 0x03E8 (base registers 0x60/0x61), not at 0x3F8"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    BoardConfig Config;
    Config.DecodePair = C.DecodePair;
    Config.SuperIoPresent = C.SuperIoPresent;
    Config.SuperIoActivate[3] = C.Activate;
    Config.SuperIoIoBase[3] = C.Base;
    BoardFixture F(Config);
    Uart16550 &U = F.Machine->Uart(0);

    F.Out8(kCom1 + kLcr, 0x03);
    const uint8_t Lcr = F.In8(kCom1 + kLcr);
    const std::vector<std::string> Routing = F.Machine->Report().Uarts[0].Routing;
    if (C.Silence == nullptr) {
      EXPECT_EQ(Lcr, 0x03);
      EXPECT_EQ(U.Writes(UartRegister::Lcr), 1u);
      EXPECT_TRUE(Routing.empty()) << Routing[0];
    } else {
      EXPECT_EQ(Lcr, 0xFF); // nothing answers
      EXPECT_EQ(U.Writes(UartRegister::Lcr) + U.Reads(UartRegister::Lcr), 0u);
      ASSERT_EQ(Routing.size(), 1u);
      EXPECT_EQ(Routing[0].rfind("2 accesses to ports 0x3F8-0x3FF reached no device, the first at ", 0), 0u) << Routing[0];
      EXPECT_NE(Routing[0].find(C.Silence), std::string::npos) << Routing[0];
    }
  }
}

// The route follows every change: opening the decode pair and the Super
// I/O through their ports makes the UART answer from then on.
TEST(SerialRoute, OpeningTheRangeTakesEffectAtTheNextAccess) {
  BoardFixture F;
  EXPECT_EQ(F.In8(kCom1 + kLcr), 0xFF);
  F.Out32(0xCF8, 0x8000F880u);
  F.Out32(0xCFC, 0x340B1010u);
  EXPECT_EQ(F.In8(kCom1 + kLcr), 0xFF); // logical device 3 still inactive
  F.Out8(0x4E, 0x07);
  F.Out8(0x4F, 0x03);
  F.Out8(0x4E, 0x30);
  F.Out8(0x4F, 0x01);
  EXPECT_EQ(F.In8(kCom1 + kLcr), 0x00);
  // The earlier two reads are still on record, each under its reason.
  const std::vector<std::string> Routing = F.Machine->Report().Uarts[0].Routing;
  ASSERT_EQ(Routing.size(), 2u);
  EXPECT_NE(Routing[0].find("decode pair"), std::string::npos) << Routing[0];
  EXPECT_NE(Routing[1].find("inactive"), std::string::npos) << Routing[1];
}

// A logical device takes its UART to whatever base its registers give, where
// the decode pair routes that range.
TEST(SerialRoute, LogicalDeviceAnswersThroughItsUartAtTheBaseItIsGiven) {
  struct Device {
    uint8_t Activate;
    uint16_t Base;
  };
  struct Case {
    const char *What;
    uint32_t DecodePair;
    Device Ldn3, Ldn2;
    uint16_t Port;  // a UART's base, written and read at LCR
    int Answering;  // the UART that hears it (0: logical device 3's), -1 none
    unsigned Lines; // the UART whose report says where things answered
    const char *Line;
  };
  const Case Cases[] = {
      {"logical device 2 moved to 0x3F8", 0x340B1010u, {0x00, 0x3F8}, {0x01, 0x3F8}, 0x3F8, 1, 1,
       "Super I/O logical device 2 was active at 0x3F8 (base registers 0x60/0x61): this UART answered at ports 0x3F8-0x3FF from "},
      {"the other UART's own range, taken", 0x340B1010u, {0x00, 0x3F8}, {0x01, 0x3F8}, 0x3F8, 1, 0,
       "ports 0x3F8-0x3FF reached the UART of Super I/O logical device 2, active there, from "},
      {"logical device 2 leaves its own range silent", 0x340B1010u, {0x00, 0x3F8}, {0x01, 0x3F8}, 0x2F8, -1, 1,
       "Super I/O logical device 2 was active at 0x03F8 (base registers 0x60/0x61), not at 0x2F8"},
      {"logical device 3 at 0x2E8, COM A decoding it", 0x00010005u, {0x01, 0x2E8}, {0x00, 0x2F8}, 0x2E8, 0, 0,
       "this UART answered at ports 0x2E8-0x2EF"},
      {"logical device 3 at 0x2E8, not decoded", 0x340B1010u, {0x01, 0x2E8}, {0x00, 0x2F8}, 0x2E8, -1, 0,
       "was active at 0x02E8 (base registers 0x60/0x61), not at 0x3F8"},
      {"both at 0x3F8: logical device 3's drives the bus", 0x340B1010u, {0x01, 0x3F8}, {0x01, 0x3F8}, 0x3F8, 0, 1,
       "Super I/O logical device 2 was active at 0x3F8, as was logical device 3, whose UART answered there: this one heard nothing"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    BoardConfig Config;
    Config.DecodePair = C.DecodePair;
    Config.SuperIoActivate[3] = C.Ldn3.Activate;
    Config.SuperIoIoBase[3] = C.Ldn3.Base;
    Config.SuperIoActivate[2] = C.Ldn2.Activate;
    Config.SuperIoIoBase[2] = C.Ldn2.Base;
    BoardFixture F(Config);

    F.Out8(C.Port + kLcr, 0x03);
    const uint8_t Lcr = F.In8(C.Port + kLcr);
    // The other UART's own range too, so a silence there is on record.
    F.In8(0x3F8 + kLcr);
    F.In8(0x2F8 + kLcr);
    for (int U = 0; U < 2; ++U) {
      EXPECT_EQ(F.Machine->Uart(unsigned(U)).Writes(UartRegister::Lcr), U == C.Answering ? 1u : 0u) << "UART " << U;
    }
    EXPECT_EQ(Lcr, C.Answering < 0 ? 0xFF : 0x03);
    const std::vector<std::string> Lines = F.Machine->Report().Uarts[C.Lines].Routing;
    bool Found = false;
    for (const std::string &L : Lines) {
      Found = Found || L.find(C.Line) != std::string::npos;
    }
    EXPECT_TRUE(Found) << testing::PrintToString(Lines);
  }
}

// The route follows the Super I/O as the module writes it: logical device 2
// moved onto 0x3F8 through the configuration ports answers there at once.
TEST(SerialRoute, MovingALogicalDeviceThroughItsPortsMovesItsUart) {
  BoardFixture F(OpenSerialPorts());
  const uint8_t Moves[][2] = {{0x07, 0x03}, {0x30, 0x00}, {0x07, 0x02}, {0x60, 0x03}, {0x61, 0xF8}};
  for (const auto &M : Moves) {
    F.Out8(0x4E, M[0]);
    F.Out8(0x4F, M[1]);
  }
  F.Out8(kCom1, 'z');
  EXPECT_EQ(F.In8(0x2F8 + kLcr), 0xFF);
  ASSERT_EQ(F.Machine->Uart(1).Transcript().size(), 1u);
  EXPECT_EQ(F.Machine->Uart(1).Transcript()[0].Value, 'z');
  EXPECT_TRUE(F.Machine->Uart(0).Transcript().empty());
}

// An absent part: where the decode pair routes its range the cycle reaches
// the LPC bus and reads what the bus floats to; elsewhere the open bus.
TEST(SerialRoute, AbsentPartReadsWhatTheBusFloatsTo) {
  struct Case {
    uint8_t AbsentReads;
    uint32_t DecodePair;
    uint8_t Read;
  };
  const Case Cases[] = {{0xFF, 0x340B1010u, 0xFF}, {0x00, 0x340B1010u, 0x00}, {0x00, 0x00000000u, 0xFF}, {0x5A, 0x00010000u, 0x5A}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "floats to 0x" << std::hex << unsigned(C.AbsentReads) << ", decode pair 0x" << C.DecodePair);
    BoardConfig Config = OpenSerialPorts();
    Config.DecodePair = C.DecodePair;
    Config.Uarts[0].Presence = UartPresence::Absent;
    Config.Uarts[0].AbsentReads = C.AbsentReads;
    BoardFixture F(Config);
    for (uint16_t Offset = 0; Offset < 8; ++Offset) {
      EXPECT_EQ(F.In8(kCom1 + Offset), C.Read) << Offset;
    }
    F.Out8(kCom1, 'z');
    EXPECT_TRUE(F.Machine->Uart(0).Transcript().empty());
    // A 16-bit read at the last port runs off the range: the lane beyond is open bus.
    EXPECT_EQ(F.In16(kCom1 + 7), uint16_t(0xFF00 | C.Read));
  }
}

} // namespace
} // namespace emu::test
