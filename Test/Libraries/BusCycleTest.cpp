// IoLib and the PCI libraries of the module, on a recording processor: which
// bus cycles each call makes, what an absent processor answers, and the
// save-and-restore of the configuration address register with interrupts off.
#include "LibraryFixture.h"

#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciLib.h>

namespace emu::test {
namespace {

using BusCycleTest = LibraryTest;

// Reads give all ones in the width of the call, and writes return the value they were given. The
// PCI read ends in a data port read, so it gives 0xFF as well.
TEST_F(BusCycleTest, WithoutAProcessorReadsSeeAnUndrivenBus) {
  EXPECT_EQ(MODULE_FUNCTION(Module, IoRead8)(0x3FD), 0xFFu);
  EXPECT_EQ(MODULE_FUNCTION(Module, IoRead16)(0x3FC), 0xFFFFu);
  EXPECT_EQ(MODULE_FUNCTION(Module, IoRead32)(0xCFC), 0xFFFFFFFFu);
  EXPECT_EQ(MODULE_FUNCTION(Module, MmioRead32)(0xFED00000), 0xFFFFFFFFu);
  EXPECT_EQ(MODULE_FUNCTION(Module, IoWrite8)(0x80, 0x12), 0x12u);
  EXPECT_EQ(MODULE_FUNCTION(Module, MmioWrite32)(0xFED00000, 0x12345678), 0x12345678u);
  EXPECT_EQ(MODULE_FUNCTION(Module, PciRead8)(PCI_LIB_ADDRESS(0, 0, 0, 0xFC)), 0xFFu);
}

TEST_F(BusCycleTest, EachCallIsOneBusCycleOfItsWidth) {
  Module.Attach(Cpu);
  Cpu.PortValues[0x71] = 0;
  Cpu.PortValues[0x1F0] = 0xBEEF;
  Cpu.PortValues[0xCFC] = 0x12345678;
  Cpu.MmioValues[0xFED00010] = 0xCAFEF00D;

  EXPECT_EQ(MODULE_FUNCTION(Module, IoWrite8)(0x70, 0x6F), 0x6Fu);
  EXPECT_EQ(MODULE_FUNCTION(Module, IoRead16)(0x1F0), 0xBEEFu);
  EXPECT_EQ(MODULE_FUNCTION(Module, IoWrite16)(0x1F2, 0xABCD), 0xABCDu);
  EXPECT_EQ(MODULE_FUNCTION(Module, IoRead32)(0xCFC), 0x12345678u);
  EXPECT_EQ(MODULE_FUNCTION(Module, IoWrite32)(0xCF8, 0x800000FC), 0x800000FCu);
  EXPECT_EQ(MODULE_FUNCTION(Module, MmioRead32)(0xFED00010), 0xCAFEF00Du);
  EXPECT_EQ(MODULE_FUNCTION(Module, MmioWrite32)(0xFED00014, 7), 7u);
  // A port number wider than the bus keeps its low 16 bits, as DX does.
  MODULE_FUNCTION(Module, IoRead8)(0x10080);

  // Each entry holds the kind, address, width in bytes, value and the interrupt flag at that
  // moment. The last one shows port 0x10080 arriving as 0x80, and reading 0xFF because no value
  // was set for that port.
  const std::vector<CpuAccess> Expected = {
      {CpuAccess::IoWrite, 0x70, 1, 0x6F, true},        {CpuAccess::IoRead, 0x1F0, 2, 0xBEEF, true},
      {CpuAccess::IoWrite, 0x1F2, 2, 0xABCD, true},     {CpuAccess::IoRead, 0xCFC, 4, 0x12345678, true},
      {CpuAccess::IoWrite, 0xCF8, 4, 0x800000FC, true}, {CpuAccess::MmioRead, 0xFED00010, 4, 0xCAFEF00D, true},
      {CpuAccess::MmioWrite, 0xFED00014, 4, 7, true},   {CpuAccess::IoRead, 0x80, 1, 0xFF, true},
  };
  // Comparing the whole list fixes the order and rules out extra cycles.
  EXPECT_EQ(Cpu.Accesses, Expected);
  EXPECT_TRUE(Cpu.Breakpoints.empty());
}

TEST_F(BusCycleTest, ConfigurationReadSavesAndRestoresTheAddressRegisterWithInterruptsOff) {
  // Cf8 is 0x80000000 | Bus << 16 | Device << 11 | Function << 8 | (Register & 0xFC), and DataPort
  // is 0xCFC + (Register & 3). Device 31, register 0x82: 31 << 11 is 0xF800, plus 0x80 gives
  // 0x8000F880, and the byte is at 0xCFC + 2 = 0xCFE.
  const struct {
    UINTN Bus, Device, Function, Register;
    uint32_t Cf8;
    uint16_t DataPort;
  } Cases[] = {
      // The FIFO selector byte of the debug console.
      {0, 0, 0, 0xFC, 0x800000FC, 0xCFC},
      {0, 31, 0, 0x82, 0x8000F880, 0xCFE},
      {0, 31, 0, 0x85, 0x8000F884, 0xCFD},
      {255, 31, 7, 0xFF, 0x80FFFFFC, 0xCFF},
  };
  Module.Attach(Cpu);
  // Both libraries must produce the same cycles, so they share the cases and the expected list.
  for (bool Libraries : {false, true}) {
    for (const auto &Case : Cases) {
      SCOPED_TRACE(::testing::Message() << (Libraries ? "PciRead8" : "PciCf8Read8") << " of " << Case.Bus << ":" << Case.Device << "."
                                        << Case.Function << " register 0x" << std::hex << Case.Register);
      // The processor is shared by all rounds, so its records and the flag start afresh in each.
      Cpu.Accesses.clear();
      Cpu.InterruptFlagWrites.clear();
      Cpu.InterruptFlag = true;
      // An address someone else left in the register; the last expected cycle writes it back.
      Cpu.PortValues[0xCF8] = 0x80001234;
      Cpu.PortValues[Case.DataPort] = 0x5A;
      const UINT8 Value =
          Libraries ? MODULE_FUNCTION(Module, PciRead8)(PCI_LIB_ADDRESS(Case.Bus, Case.Device, Case.Function, Case.Register))
                    : MODULE_FUNCTION(Module, PciCf8Read8)(PCI_CF8_LIB_ADDRESS(Case.Bus, Case.Device, Case.Function, Case.Register));
      // Otherwise a later case that read the wrong port could still find this 0x5A there and pass.
      Cpu.PortValues.erase(Case.DataPort);
      EXPECT_EQ(Value, 0x5A);
      const std::vector<CpuAccess> Expected = {
          {CpuAccess::IoRead, 0xCF8, 4, 0x80001234, false},
          {CpuAccess::IoWrite, 0xCF8, 4, Case.Cf8, false},
          {CpuAccess::IoRead, Case.DataPort, 1, 0x5A, false},
          {CpuAccess::IoWrite, 0xCF8, 4, 0x80001234, false},
      };
      EXPECT_EQ(Cpu.Accesses, Expected);
      // One disable before the cycles and one restore after them.
      EXPECT_EQ(Cpu.InterruptFlagWrites, (std::vector<bool>{false, true}));
    }
  }
  EXPECT_TRUE(Cpu.Breakpoints.empty());
}

TEST_F(BusCycleTest, ConfigurationReadLeavesDisabledInterruptsDisabled) {
  Module.Attach(Cpu);
  Cpu.InterruptFlag = false;
  MODULE_FUNCTION(Module, PciRead8)(PCI_LIB_ADDRESS(0, 0, 0, 0xFC));
  EXPECT_FALSE(Cpu.InterruptFlag);
  // The second write puts back the saved state, which was off; enabling without looking would
  // record true here.
  EXPECT_EQ(Cpu.InterruptFlagWrites, (std::vector<bool>{false, false}));
}

// 0x100 is the first offset that does not fit the eight register bits of the address register,
// where bit 8 already belongs to the function number. The highest valid one, 0xFF, is among the
// cases above.
TEST_F(BusCycleTest, RegistersBeyondMechanismOneAssert) {
  Module.Attach(Cpu);
  MODULE_FUNCTION(Module, PciCf8Read8)(PCI_CF8_LIB_ADDRESS(0, 0, 0, 0x100));
  EXPECT_EQ(Cpu.Breakpoints.size(), 1u);
  // Cleared so that the second count belongs to PciRead8 alone.
  Cpu.Breakpoints.clear();
  MODULE_FUNCTION(Module, PciRead8)(PCI_LIB_ADDRESS(0, 0, 0, 0x100));
  EXPECT_EQ(Cpu.Breakpoints.size(), 1u);
}

} // namespace
} // namespace emu::test
