// The module's processor services: CPUID, the interrupt flag, breakpoints and
// dead loops reach the attached processor, and without one they are harmless.
#include "LibraryFixture.h"

#include <Library/BaseLib.h>

namespace emu::test {
namespace {

using ProcessorServiceTest = LibraryTest;

TEST_F(ProcessorServiceTest, WithoutAProcessorTheyAreHarmless) {
  // The outputs start at 1, so the check for 0 below shows that AsmCpuid stored a zero through
  // every pointer instead of leaving the variables alone.
  UINT32 Eax = 1, Ebx = 1, Ecx = 1, Edx = 1;
  EXPECT_EQ(MODULE_FUNCTION(Module, AsmCpuid)(0x80000008, &Eax, &Ebx, &Ecx, &Edx), 0x80000008u);
  EXPECT_EQ(Eax | Ebx | Ecx | Edx, 0u);
  MODULE_FUNCTION(Module, CpuBreakpoint)();
  MODULE_FUNCTION(Module, CpuDeadLoop)();
  MODULE_FUNCTION(Module, EnableInterrupts)();
  EXPECT_FALSE(MODULE_FUNCTION(Module, GetInterruptState)());
}

TEST_F(ProcessorServiceTest, TheyReachTheAttachedProcessor) {
  Module.Attach(Cpu);
  Cpu.CpuidLeaves[0x80000008] = {0x3027, 0x11, 0x22, 0x33};

  UINT32 Eax = 0, Edx = 0;
  // EBX and ECX are left out with null pointers; EAX and EDX must still get the first and fourth
  // value of the leaf.
  EXPECT_EQ(MODULE_FUNCTION(Module, AsmCpuid)(0x80000008, &Eax, nullptr, nullptr, &Edx), 0x80000008u);
  EXPECT_EQ(Eax, 0x3027u);
  EXPECT_EQ(Edx, 0x33u);
  MODULE_FUNCTION(Module, AsmCpuid)(0x80000008, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Cpu.CpuidCalls, (std::vector<uint32_t>{0x80000008, 0x80000008}));

  Cpu.InterruptFlag = true;
  EXPECT_TRUE(MODULE_FUNCTION(Module, SaveAndDisableInterrupts)());
  EXPECT_FALSE(Cpu.InterruptFlag);
  EXPECT_FALSE(MODULE_FUNCTION(Module, GetInterruptState)());
  // The flag was clear before this call, so TRUE here is the state asked for, not the previous
  // one.
  EXPECT_TRUE(MODULE_FUNCTION(Module, SetInterruptState)(TRUE));
  EXPECT_TRUE(Cpu.InterruptFlag);
  // Only the module's own changes are logged: false from SaveAndDisableInterrupts, true from
  // SetInterruptState. The direct assignment above and the reads add nothing.
  EXPECT_EQ(Cpu.InterruptFlagWrites, (std::vector<bool>{false, true}));

  MODULE_FUNCTION(Module, CpuBreakpoint)();
  MODULE_FUNCTION(Module, CpuDeadLoop)();
  EXPECT_EQ(Cpu.Breakpoints.size(), 1u);
  EXPECT_EQ(Cpu.DeadLoops, 1u);
}

} // namespace
} // namespace emu::test
