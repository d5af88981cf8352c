#include "Machine/GuardedCall.h"

#include <gtest/gtest.h>

#include <csignal>

namespace emu {
namespace {

// Low page: never mapped, so the load faults without any sanitizer
// mistaking it for a null dereference of its own.
// The address goes through a volatile variable so that the compiler cannot
// see a constant out-of-bounds load.
volatile uintptr_t kUnmapped = 0x8;

__attribute__((noinline)) int ReadUnmapped() { return *reinterpret_cast<volatile int *>(kUnmapped); }

TEST(GuardedCall, FaultInsideTheGuardIsReportedAndTheProcessGoesOn) {
  int Value = 0;
  GuardOutcome Outcome = Guarded([&] { Value = ReadUnmapped(); });
  EXPECT_EQ(Outcome.What, GuardOutcome::Kind::Fault);
  EXPECT_NE(Outcome.Description.find("SIGSEGV reading 0x8 at "), std::string::npos) << Outcome.Description;
  EXPECT_FALSE(InsideGuard());

  // The guard is reusable and a normal call just returns.
  Outcome = Guarded([&] { Value = 7; });
  EXPECT_TRUE(Outcome.Returned());
  EXPECT_EQ(Value, 7);
}

TEST(GuardedCall, InnermostGuardCatchesAndOuterCallContinues) {
  bool After = false;
  GuardOutcome Inner;
  GuardOutcome Outer = Guarded([&] {
    Inner = Guarded([] { std::raise(SIGFPE); });
    After = true;
  });
  EXPECT_TRUE(Outer.Returned());
  EXPECT_TRUE(After);
  EXPECT_EQ(Inner.What, GuardOutcome::Kind::Fault);
  EXPECT_EQ(Inner.Description.rfind("SIGFPE", 0), 0u) << Inner.Description;
}

TEST(GuardedCall, AbandonEndsTheCallAsAHang) {
  bool Reached = false;
  GuardOutcome Outcome = Guarded([&] {
    AbandonGuardedCall("hang: dead loop");
    Reached = true;
  });
  EXPECT_EQ(Outcome.What, GuardOutcome::Kind::Hang);
  EXPECT_EQ(Outcome.Description, "hang: dead loop");
  EXPECT_FALSE(Reached);
  AbandonGuardedCall("outside any guard"); // returns: nothing to abandon
}

} // namespace
} // namespace emu
