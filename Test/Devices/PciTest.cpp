/*
 * Drives PCI configuration mechanism #1 on an emulated board: a test writes a bus, device,
 * function and register to port 0xCF8, then reads or writes the chosen register through 0xCFC to
 * 0xCFF. Board contents come from a BoardConfig that must be filled in before the BoardFixture is
 * built from it. Results are checked twice where possible, through the ports and through the
 * device objects, their counters and their notes.
 */
#include "BoardFixture.h"

#include <gtest/gtest.h>

namespace emu::test {
namespace {

constexpr uint16_t kAddr = 0xCF8;
constexpr uint16_t kData = 0xCFC;

TEST(Pci, AddressRegisterTakesOnlyDwordAccesses) {
  BoardFixture F;
  F.Out32(kAddr, 0xFFFFFFFF);
  EXPECT_EQ(F.In32(kAddr), 0x80FFFFFCu); // reserved bits 30:24 and 1:0 read 0

  // Byte and word writes after this dword must leave it intact, and narrow reads must return all
  // ones, not a slice of it.
  F.Out32(kAddr, 0x8000F880);
  F.Out8(kAddr, 0x00);
  F.Out16(kAddr + 2, 0x0000);
  EXPECT_EQ(F.In32(kAddr), 0x8000F880u);
  EXPECT_EQ(F.In8(kAddr), 0xFF);
  EXPECT_EQ(F.In16(kAddr + 2), 0xFFFF);
  EXPECT_TRUE(F.Machine->Pci().Notes().Contains("not the address register"));
}

TEST(Pci, DataPortWidthsReachTheMatchingByteOffset) {
  BoardConfig Config;
  Config.DecodePair = 0x12345678;
  BoardFixture F(Config);
  // Bit 31 enables the mechanism; 0xF8 in bits 15:8 is device 31 (0xF8 >> 3), function 0; 0x80 is
  // the register.
  F.Out32(kAddr, 0x8000F880); // 0:31.0 offset 0x80

  EXPECT_EQ(F.In32(kData), 0x12345678u);
  EXPECT_EQ(F.In16(kData), 0x5678);
  EXPECT_EQ(F.In16(kData + 2), 0x1234);
  EXPECT_EQ(F.In8(kData + 1), 0x56);
  EXPECT_EQ(F.In8(kData + 3), 0x12);

  // The low address bits do not shift the offset: 0x83 still selects dword 0x80.
  F.Out32(kAddr, 0x8000F883);
  // From 0x12345678, the byte write at lane 3 gives 0xAB345678 and the word write at lane 0 gives
  // 0xAB34CDEF.
  F.Out8(kData + 3, 0xAB);
  F.Out16(kData, 0xCDEF);
  EXPECT_EQ(F.Machine->LpcBridge().DecodePair(), 0xAB34CDEFu);
}

TEST(Pci, NoFunctionOrDisabledMechanismReadsAllOnes) {
  BoardConfig Config;
  Config.WindowFunctionPresent = false;
  BoardFixture F(Config);
  const uint32_t Addresses[] = {
      0x80002800, // 0:5.0, nothing there
      0x8000F910, // 0:31.1, absent in this configuration
      0x0000F880, // the LPC bridge, but enable bit clear
  };
  for (uint32_t Address : Addresses) {
    F.Out32(kAddr, Address);
    EXPECT_EQ(F.In32(kData), 0xFFFFFFFFu) << std::hex << Address;
    EXPECT_EQ(F.In16(kData + 2), 0xFFFF) << std::hex << Address;
    EXPECT_EQ(F.In8(kData + 1), 0xFF) << std::hex << Address;
  }
  // With the enable bit clear a write must be dropped too, so the pair keeps its configured 0.
  F.Out32(kAddr, 0x0000F880);
  F.Out32(kData, 0x340B1010);
  EXPECT_EQ(F.Machine->LpcBridge().DecodePair(), 0u);
}

// As the console's PciRead8 (0, 0, 0, 0xFC) does it: save CF8, select, byte read, restore.
TEST(Pci, FifoSelectorByteThroughByteReadOfCfc) {
  for (uint8_t Selector : {uint8_t(0), uint8_t(4), uint8_t(0x5A)}) {
    BoardConfig Config;
    Config.FifoSelector = Selector;
    BoardFixture F(Config);
    F.Out32(kAddr, 0x8000F880);
    uint32_t Saved = F.In32(kAddr);
    F.Out32(kAddr, 0x800000FC);
    // The register's low two bits pick the data port, not the address: 0xFC & 3 is 0, so the byte
    // is read at 0xCFC itself.
    EXPECT_EQ(F.In8(kData + (0xFC & 3)), Selector);
    F.Out32(kAddr, Saved);
    EXPECT_EQ(F.In32(kAddr), 0x8000F880u);
  }
}

TEST(Pci, DecodePairIsWritableAndItsReadsAreCounted) {
  BoardConfig Config;
  Config.DecodePair = 0xDEADBEEF;
  BoardFixture F(Config);
  PciLpcBridge &Lpc = F.Machine->LpcBridge();
  F.Out32(kAddr, 0x8000F880);
  // The dword splits into 0x1010 (ranges, low half) and 0x340B (enables, high half).
  F.Out32(kData, 0x340B1010);
  EXPECT_EQ(Lpc.DecodeRanges(), 0x1010);
  EXPECT_EQ(Lpc.DecodeEnables(), 0x340B);
  EXPECT_EQ(Lpc.DecodePairWrites(), 1u);
  EXPECT_EQ(Lpc.DecodePairReads(), 0u);
  // A one-byte read of the pair counts as a full read of it.
  F.In8(kData + 2);
  EXPECT_EQ(Lpc.DecodePairReads(), 1u);
}

TEST(Pci, WindowBaseRegisterLocatesTheMappedWindow) {
  struct Case {
    bool Present;
    uint32_t Register;
    uint32_t Reads;
    bool Mapped;
    uint64_t Base;
  };
  const Case Cases[] = {
      {true, 0xFD000000, 0xFD000000, true, 0xFD000000},
      {true, 0xFE0000A5, 0xFE0000A5, true, 0xFE000000}, // low byte is not part of the base
      {true, 0x00000000, 0x00000000, false, 0},
      {false, 0xFD000000, 0xFFFFFFFF, false, 0},
  };
  for (const Case &C : Cases) {
    BoardConfig Config;
    Config.WindowFunctionPresent = C.Present;
    Config.WindowBaseRegister = C.Register;
    BoardFixture F(Config);
    F.Out32(kAddr, 0x8000F910);
    EXPECT_EQ(F.In32(kData), C.Reads) << std::hex << C.Register;
    EXPECT_EQ(F.Machine->Window() != nullptr, C.Mapped) << std::hex << C.Register;
    // Fatal on mismatch, because Mapped[0] is indexed below.
    ASSERT_EQ(F.Mapped.size(), C.Mapped ? 1u : 0u);
    if (C.Mapped) {
      EXPECT_EQ(F.Mapped[0].Base, C.Base);
      EXPECT_EQ(F.Mapped[0].Size, 16u << 20);
      EXPECT_EQ(F.Mapped[0].Device, F.Machine->Window());
    }
  }
}

TEST(Pci, WindowBaseRegisterIgnoresWrites) {
  BoardFixture F;
  F.Out32(kAddr, 0x8000F910);
  F.Out32(kData, 0x12345600);
  EXPECT_EQ(F.In32(kData), 0xFD000000u);
  EXPECT_TRUE(F.Machine->WindowFunction()->Notes().Contains("locked"));
}

} // namespace
} // namespace emu::test
