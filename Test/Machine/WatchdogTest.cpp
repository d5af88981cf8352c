// The watchdog: an event past its budget on the virtual clock, or spinning
// in the module's own code past the host-time backstop, ends as a hang that
// says where the module was, and the machine stops cleanly.
#include "Image/ImageLoader.h"
#include "Machine/GuardedCall.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

namespace emu {
namespace {

TEST(Watchdog, AnEventPastItsVirtualBudgetEndsAsAHangWhereTheModuleWas) {
  struct Row {
    const char *Form;
    ModuleChoice Module;
  } Rows[] = {{"host build", ModuleChoice::HostBuild()}, {"image", ModuleChoice::ShippedImage()}};
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Form);
    if (R.Module.Image && LoadedImage::DefaultPath().empty()) {
      continue; // this build makes no image
    }
    Machine M(PlatformConfig(), R.Module);
    // The load's console and decode programming take about 4 ms of bus time.
    M.SetEventBudget(1'000'000, 0);
    EXPECT_EQ(M.Load(), EFI_ABORTED);
    const std::string Fault = M.ModuleFault().value_or("");
    EXPECT_EQ(Fault.rfind("module hang: the event ran past its budget of 0.001 s on the virtual clock, at ZuldMovraSmm", 0), 0u) << Fault;
    EXPECT_EQ(M.SignalEndOfDxe(), EFI_ABORTED) << "the machine refuses every later event";
  }
}

TEST(Watchdog, ADefaultBudgetLetsTheLongestHealthyEventRun) {
  // A stuck UART: each console wait runs to its bound.
  PlatformConfig Config;
  Config.Board.Uarts[1].Presence = UartPresence::Stuck;
  Machine M(Config);
  EXPECT_EQ(M.Load(), EFI_SUCCESS) << M.ModuleFault().value_or("");
  EXPECT_GT(M.Clock().NowNs(), 250'000'000u) << "at least one wait ran to its bound";
}

std::atomic<bool> gSpin{true};
volatile uint64_t gTurns = 0;

__attribute__((noinline)) void SpinWithoutDevice() {
  while (gSpin.load(std::memory_order_relaxed)) {
    gTurns = gTurns + 1;
  }
}

uint64_t ThreadCpuMs() {
  timespec Now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  return uint64_t(Now.tv_sec) * 1000 + uint64_t(Now.tv_nsec) / 1000000;
}

TEST(Watchdog, TheBackstopEndsCodeThatTouchesNoDeviceOnlyInsideTheModulesCode) {
  // The whole address space as the module's code: the spin is ended.
  ASSERT_TRUE(ArmHangBackstop(50, 0, UINT64_MAX)) << "this kernel offers no thread CPU-time timer";
  GuardOutcome Outcome = Guarded([] { SpinWithoutDevice(); });
  DisarmHangBackstop();
  EXPECT_EQ(Outcome.What, GuardOutcome::Kind::Hang);
  EXPECT_EQ(Outcome.Description.rfind("the event ran past the watchdog's backstop of host time", 0), 0u) << Outcome.Description;
  EXPECT_NE(Outcome.Rip, 0u);

  // The guard keeps no signal mask: the jump out of the tick's handler must
  // leave its signal unblocked, or no later spin would be ended (this one
  // gives up after two seconds rather than hang the test).
  ASSERT_TRUE(ArmHangBackstop(50, 0, UINT64_MAX));
  const uint64_t GiveUp = ThreadCpuMs() + 2000;
  Outcome = Guarded([GiveUp] {
    while (ThreadCpuMs() < GiveUp) {
    }
  });
  DisarmHangBackstop();
  EXPECT_EQ(Outcome.What, GuardOutcome::Kind::Hang) << Outcome.Description;

  // Code elsewhere (the emulator's) is never cut short: it runs to its end.
  ASSERT_TRUE(ArmHangBackstop(20, 0x1000, 0x2000));
  const uint64_t Until = ThreadCpuMs() + 80;
  Outcome = Guarded([Until] {
    while (ThreadCpuMs() < Until) {
    }
  });
  DisarmHangBackstop();
  EXPECT_TRUE(Outcome.Returned()) << Outcome.Description;
}

} // namespace
} // namespace emu
