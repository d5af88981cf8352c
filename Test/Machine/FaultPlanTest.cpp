// The fault plan refuses rules that could never fire, and the gate tells
// which planned rules have not fired.
#include "Core/FaultPlan.h"
#include "Core/Guids.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace emu {
namespace {

// Matches none of the protocols the plan knows. The message prints it in upper case, so the
// expected text differs from the digits here.
constexpr EFI_GUID kStranger = {0x1c0ffee0, 0x1234, 0x4567, {0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67}};

// One rule the plan must turn down: Plan tries to add it, Field is what the error must blame, and
// Says is looked up in the message.
struct Refused {
  const char *Name;
  std::function<void(FaultPlan &)> Plan;
  const char *Field;
  const char *Says; // part of the message
};

const Refused kRefused[] = {
    {"MisspeltService", [](FaultPlan &P) { P.Fail("gSmst->SmmLocateProtocl", EFI_NOT_FOUND); }, "service",
     "unknown service \"gSmst->SmmLocateProtocl\"; the machine's services are: gBS->AllocatePool"},
    {"TableNameLeftOut", [](FaultPlan &P) { P.ReturnNull("SmmAllocatePool", 1); }, "service", "\"SmmAllocatePool\""},
    {"MisspeltServiceWithProtocol", [](FaultPlan &P) { P.FailFor("gBS->LocateProtocl", guids::kSmmAccess2, EFI_NOT_FOUND); }, "service",
     "\"gBS->LocateProtocl\""},
    {"UnknownProtocol", [](FaultPlan &P) { P.FailFor("gSmst->SmmLocateProtocol", kStranger, EFI_NOT_FOUND, 1); }, "protocol",
     "unknown protocol 1C0FFEE0-1234-4567-89AB-CDEF01234567"},
    {"ProtocolOnAServiceThatNamesNone",
     [](FaultPlan &P) { P.FailFor("SmmAccess2->GetCapabilities", guids::kSmmAccess2, EFI_DEVICE_ERROR, 1); }, "protocol",
     "SmmAccess2->GetCapabilities names no protocol"},
    {"NullFromAServiceWithNoBuffer",
     [](FaultPlan &P) {
       P.Add(FaultRule{"gBS->AllocatePool", 0, EFI_SUCCESS, std::nullopt, true});
     },
     "returnNull", "only gSmst->SmmAllocatePool"},
    // Answered at once, it would claim an interface it never set.
    {"SuccessThatDoesNoWork", [](FaultPlan &P) { P.FailFor("gSmst->SmmLocateProtocol", guids::kSmmSwDispatch2, EFI_SUCCESS); }, "status",
     "cannot be made to fail with EFI_SUCCESS"},
};

class FaultPlanRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(FaultPlanRefuses, ARuleThatCouldNeverFire) {
  const Refused &R = GetParam();
  FaultPlan Plan;
  // A valid rule put in first, to show that a refusal leaves earlier rules alone.
  Plan.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 2);
  try {
    R.Plan(Plan);
    // Reached only when no exception was thrown. FAIL ends the test without throwing, so the
    // handler below does not see it.
    FAIL() << "accepted";
  } catch (const FaultPlanError &E) {
    EXPECT_EQ(E.Field(), R.Field);
    EXPECT_NE(std::string(E.what()).find(R.Says), std::string::npos) << E.what();
  }
  // The plan keeps what it had.
  ASSERT_EQ(Plan.Rules().size(), 1u);
  EXPECT_EQ(Plan.Rules()[0].Service, "gSmst->SmmAllocatePool");
}

// The row's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rules, FaultPlanRefuses, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused> &Info) { return std::string(Info.param.Name); });

TEST(FaultPlan, GateListsTheRulesThatHaveNotFired) {
  PlatformConfig Config;
  Config.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 1)
      .Fail("gSmst->SmmAllocatePool", EFI_BAD_BUFFER_SIZE, 1) // the same call: the first rule decides it
      .FailFor("gSmst->SmmLocateProtocol", guids::kSmmCpu, EFI_NOT_FOUND, 2)
      .FailFor("gSmst->SmmLocateProtocol", guids::kSmmVariable, EFI_ACCESS_DENIED);
  // The plan is complete before the machine is built from the configuration.
  Machine M(Config);
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  ASSERT_EQ(M.Services().Unfired().size(), 4u);

  VOID *Buffer = nullptr;
  // Call 1 fires the first rule; the second rule for that call stays unfired.
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &Buffer), EFI_OUT_OF_RESOURCES);
  EFI_GUID Cpu = guids::kSmmCpu, Variable = guids::kSmmVariable;
  VOID *Interface = nullptr;
  // Calls are counted per protocol. This locate does not count for SmmCpu, so the next one is
  // SmmCpu's call 1 and succeeds, although it is the second locate overall.
  EXPECT_EQ(Smst->SmmLocateProtocol(&Variable, nullptr, &Interface), EFI_ACCESS_DENIED);
  EXPECT_EQ(Smst->SmmLocateProtocol(&Cpu, nullptr, &Interface), EFI_SUCCESS); // the first SmmCpu locate; the rule is for the second

  // Unfired rules come back in the order in which they were planned.
  std::vector<FaultRule> Left = M.Services().Unfired();
  ASSERT_EQ(Left.size(), 2u);
  EXPECT_EQ(FaultRuleText(Left[0]), "gSmst->SmmAllocatePool, call 1");
  EXPECT_EQ(Left[0].Status, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(FaultRuleText(Left[1]), "gSmst->SmmLocateProtocol of SmmCpu, call 2");

  EXPECT_EQ(Smst->SmmLocateProtocol(&Cpu, nullptr, &Interface), EFI_NOT_FOUND);
  // What remains is the second pool rule. Call 1 has already happened, so further calls on this
  // machine would not fire it.
  EXPECT_EQ(M.Services().Unfired().size(), 1u);
}

} // namespace
} // namespace emu
