// DebugPrint and DebugAssert of the module, watched on the first UART: the
// level test against the run-time mask, the 255-character limit, the
// assertion line and its breakpoint, and the assertion texts of the
// libraries' own checks.
#include "LibraryFixture.h"

#include <dlfcn.h>

#include <functional>

#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>

namespace emu::test {
namespace {

// Attaches the processor before each test, so that what the module sends to the UART collects in
// Cpu.Console and its breakpoints are recorded.
class DebugConsoleTest : public LibraryTest {
protected:
  void SetUp() override { Module.Attach(Cpu); }

  // The message-level mask platform setup leaves in CMOS 0x7A (low byte) to 0x7D.
  void SetMask(uint32_t Mask) {
    // Lowest byte first: a mask of 0x80000042 puts 0x42 in 0x7A, zeros in 0x7B and 0x7C, and 0x80
    // in 0x7D.
    for (unsigned Index = 0; Index < 4; Index++) {
      Cpu.Cmos[0x7A + Index] = uint8_t(Mask >> (8 * Index));
    }
  }
};

TEST_F(DebugConsoleTest, PrintsAFormattedLineWhenTheLevelMeetsTheMask) {
  // In this print format %a takes an 8-bit string.
  MODULE_FUNCTION(Module, DebugPrint)(DEBUG_INFO, "%a() : Start\n", "MovraSmaConfigureSoftSmiHandler");
  EXPECT_EQ(Cpu.Console, "MovraSmaConfigureSoftSmiHandler() : Start\n");
  EXPECT_TRUE(Cpu.Breakpoints.empty());
}

TEST_F(DebugConsoleTest, LevelsOutsideTheMaskPrintNothingButAssertionsStillDo) {
  SetMask(DEBUG_INFO);
  auto *DebugPrintFn = MODULE_FUNCTION(Module, DebugPrint);
  DebugPrintFn(DEBUG_ERROR, "refused\n");
  EXPECT_EQ(Cpu.Console, "");
  // One level bit shared with the mask is enough: DEBUG_INFO matches although DEBUG_ERROR does
  // not.
  DebugPrintFn(DEBUG_INFO | DEBUG_ERROR, "shown\n");
  EXPECT_EQ(Cpu.Console, "shown\n");

  Cpu.Console.clear();
  // The mask still holds DEBUG_INFO alone; the assertion line has to appear without regard to it.
  MODULE_FUNCTION(Module, DebugAssert)("File.c", 7, "FALSE");
  EXPECT_EQ(Cpu.Console, "ASSERT [ZuldMovraSmm] File.c(7): FALSE\n");
}

TEST_F(DebugConsoleTest, LinesStopAt255Characters) {
  const std::string Long(300, 'x');
  MODULE_FUNCTION(Module, DebugPrint)(DEBUG_ERROR, "%a\n", Long.c_str());
  // The formatted line has 301 characters, so the newline is cut off together with the last 45 of
  // the x's.
  EXPECT_EQ(Cpu.Console, Long.substr(0, 255));
}

TEST_F(DebugConsoleTest, AssertionPrintsItsLineThenBreaksAndReturns) {
  MODULE_FUNCTION(Module, DebugAssert)("Feature/ZuldMovraSmm/ZuldMovraSmm.cpp", 142, "Status == 0");
  EXPECT_EQ(Cpu.Console, "ASSERT [ZuldMovraSmm] Feature/ZuldMovraSmm/ZuldMovraSmm.cpp(142): Status == 0\n");
  // ASSERT rather than EXPECT, because the next lines read the first element.
  ASSERT_EQ(Cpu.Breakpoints.size(), 1u);
  Dl_info Where{};
  // dladdr returns 0 on failure. It maps the recorded address to the nearest symbol at or below
  // it, which names the function that the breakpoint returns into.
  ASSERT_NE(dladdr(reinterpret_cast<void *>(Cpu.Breakpoints[0]), &Where), 0);
  // The address can lie in a known module and still match no symbol, which leaves the name null.
  ASSERT_NE(Where.dli_sname, nullptr);
  EXPECT_STREQ(Where.dli_sname, "DebugAssert") << "the breakpoint should return into DebugAssert";
  EXPECT_EQ(Cpu.DeadLoops, 0u);
}

TEST_F(DebugConsoleTest, LibraryChecksPrintTheirExpressionsAndCarryOn) {
  // Each case breaks one check of one library function. Call is a std::function because the
  // functions differ in signature. Text is the checked expression as the module prints it, with
  // macros already expanded, so NULL appears as ((void *) 0).
  const struct {
    const char *What;
    std::function<void(const FreshModule &)> Call;
    const char *File;
    const char *Text;
  } Cases[] = {
      {"IoRead16 of an odd port",
       [](const FreshModule &M) {
         // The argument list on the next line belongs to this expression; together they are one
         // call.
         MODULE_FUNCTION(M, IoRead16)
         (0x3F9);
       },
       "FirmwareKit/Library/BaseIoLibIntrinsic/IoLib.cpp", "(Port & 1) == 0"},
      {"IoWrite16 of an odd port",
       [](const FreshModule &M) {
         MODULE_FUNCTION(M, IoWrite16)
         (0x3F9, 1);
       },
       "FirmwareKit/Library/BaseIoLibIntrinsic/IoLib.cpp", "(Port & 1) == 0"},
      {"IoRead32 of a port not 4-aligned",
       [](const FreshModule &M) {
         MODULE_FUNCTION(M, IoRead32)
         (0xCFA);
       },
       "FirmwareKit/Library/BaseIoLibIntrinsic/IoLib.cpp", "(Port & 3) == 0"},
      {"IoWrite32 of a port not 4-aligned",
       [](const FreshModule &M) {
         MODULE_FUNCTION(M, IoWrite32)
         (0xCFA, 0);
       },
       "FirmwareKit/Library/BaseIoLibIntrinsic/IoLib.cpp", "(Port & 3) == 0"},
      {"MmioRead32 not 4-aligned",
       [](const FreshModule &M) {
         MODULE_FUNCTION(M, MmioRead32)
         (0xFED00002);
       },
       "FirmwareKit/Library/BaseIoLibIntrinsic/IoLib.cpp", "(Address & 3) == 0"},
      {"MmioWrite32 not 4-aligned",
       [](const FreshModule &M) {
         MODULE_FUNCTION(M, MmioWrite32)
         (0xFED00002, 0);
       },
       "FirmwareKit/Library/BaseIoLibIntrinsic/IoLib.cpp", "(Address & 3) == 0"},
      {"LShiftU64 by 64", [](const FreshModule &M) { EXPECT_EQ(MODULE_FUNCTION(M, LShiftU64)(1, 64), 0u); },
       "FirmwareKit/Library/BaseLib/Math64.cpp", "Count < 64"},
      {"AllocateCopyPool of NULL", [](const FreshModule &M) { EXPECT_EQ(MODULE_FUNCTION(M, AllocateCopyPool)(8, nullptr), nullptr); },
       "FirmwareKit/Library/SmmMemoryAllocationLib/MemoryAllocationLib.cpp", "Buffer != ((void *) 0)"},
  };
  // Records are cleared before each call, so the single line and single breakpoint expected below
  // must come from that call.
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    Cpu.Console.clear();
    Cpu.Breakpoints.clear();
    Cpu.Accesses.clear();
    Case.Call(Module);
    const std::vector<std::string> Lines = ConsoleLines(Cpu.Console);
    // Stops here if the count is wrong, since Lines[0] is read next.
    ASSERT_EQ(Lines.size(), 1u) << Cpu.Console;
    // The source line number is not passed, so moving a check within its file does not break the
    // case.
    EXPECT_TRUE(IsAssertionLine(Lines[0], Case.File, Case.Text));
    EXPECT_EQ(Cpu.Breakpoints.size(), 1u);
  }
}

// A failed alignment check reports and then carries on, so the access must still be made, in one
// cycle and at the address as given.
TEST_F(DebugConsoleTest, MisalignedAccessesStillReachTheBus) {
  MODULE_FUNCTION(Module, IoWrite16)(0x3F9, 0x1234);
  MODULE_FUNCTION(Module, MmioRead32)(0xFED00002);
  ASSERT_GE(Cpu.Accesses.size(), 2u);
  // The assertion lines in between went to the UARTs; pick the two accesses out.
  std::vector<CpuAccess> Wanted;
  for (const CpuAccess &Access : Cpu.Accesses) {
    // Picking by address relies on the printing itself staying off port 0x3F9, a register of the
    // first UART; an access there would land in Wanted and fail the comparison.
    if (Access.Address == 0x3F9 || Access.Address == 0xFED00002) {
      Wanted.push_back(Access);
    }
  }
  // The write keeps its width of 2 at the odd port instead of being split, and the read gives all
  // ones because no value was set at that address.
  const std::vector<CpuAccess> Expected = {
      {CpuAccess::IoWrite, 0x3F9, 2, 0x1234, true},
      {CpuAccess::MmioRead, 0xFED00002, 4, 0xFFFFFFFF, true},
  };
  EXPECT_EQ(Wanted, Expected);
}

} // namespace
} // namespace emu::test
