// After a failed load the module's image is gone: what it left registered
// is reported, and a call into it is refused and named, never run. The
// shipped module leaves nothing but what a refused cancellation leaves, so
// the other kinds are shown on platforms that keep a registration they
// said they had dropped, or made.
#include "Core/Guids.h"
#include "Image/ImageLoader.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace emu {
namespace {

std::vector<std::string> Texts(const std::vector<FenceFinding> &Findings, bool Injected) {
  std::vector<std::string> Out;
  for (const FenceFinding &F : Findings) {
    if (F.Injected == Injected) {
      Out.push_back(F.Text);
    }
  }
  return Out;
}

TEST(UnloadedImage, ARefusedCancellationIsTheInjectionsDoingAndItsNotificationNeverRuns) {
  PlatformConfig Config;
  Config.Faults.FailFor("gSmst->SmmInstallProtocolInterface", guids::kMovraSmmService, EFI_OUT_OF_RESOURCES);
  // The End-of-DXE registration succeeds; its cancellation, the second call for that protocol, is refused.
  Config.Faults.FailFor("gSmst->SmmRegisterProtocolNotify", guids::kSmmEndOfDxe, EFI_DEVICE_ERROR, 2);
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_DEVICE_ERROR);
  ASSERT_TRUE(M.Services().Unfired().empty());
  std::vector<FenceFinding> AtLoad = M.TakeFenceFindings();
  EXPECT_TRUE(Texts(AtLoad, false).empty());
  EXPECT_EQ(Texts(AtLoad, true), std::vector<std::string>{"the SmmEndOfDxe notification SmmMemLibInternalOnEndOfDxe points into the image "
                                                           "unloaded at event 1, left by the injected failure of its cancellation"});

  EXPECT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  EXPECT_TRUE(M.Smm().Database().NotificationsRun().empty());
  EXPECT_EQ(Texts(M.TakeFenceFindings(), true),
            std::vector<std::string>{"the SMM core's notification of SmmEndOfDxe would call SmmMemLibInternalOnEndOfDxe, in the image unloaded "
                                     "at event 1; not called"});
  EXPECT_FALSE(M.ModuleFault());
}

// A core that answers the withdrawal with success and keeps the interface.
EFI_STATUS EFIAPI KeepInterface(EFI_HANDLE, EFI_GUID *, VOID *) { return EFI_SUCCESS; }

TEST(UnloadedImage, AnInterfaceLeftInstalledIsTheModulesOwnAndIsNotCalled) {
  PlatformConfig Config;
  Config.Faults.Fail("SwDispatch2->Register", EFI_OUT_OF_RESOURCES);
  Machine M(Config);
  M.Smst()->SmmUninstallProtocolInterface = KeepInterface;
  ASSERT_EQ(M.Load(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Texts(M.TakeFenceFindings(), false),
            std::vector<std::string>{"the MovraSmmService protocol interface mMovraSmmServicePrivate points into the image unloaded at event 1"});

  ServiceCallResult R = M.CallRequestOperation(false, false, 5);
  EXPECT_TRUE(R.Found);
  EXPECT_EQ(R.Refused, "not called: the interface points into the image unloaded at event 1");
  EXPECT_EQ(R.Result, 5);
  EXPECT_EQ(Texts(M.TakeFenceFindings(), false),
            std::vector<std::string>{"another SMM driver, calling RequestOperation of MovraSmmService, would call "
                                     "MovraSmmServiceRequestOperation, in the image unloaded at event 1; not called"});
}

// A dispatcher that registers the handler and then reports failure.
EFI_SMM_SW_REGISTER2 gRealRegister = nullptr;
EFI_STATUS EFIAPI RegisterThenFail(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                   EFI_SMM_SW_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  gRealRegister(This, Function, Context, Handle);
  return EFI_DEVICE_ERROR;
}

TEST(UnloadedImage, AHandlerLeftRegisteredIsNotDispatchedAndTheBlockStaysAsItWas) {
  Machine M;
  gRealRegister = M.SwSmi().Protocol()->Register;
  M.SwSmi().Protocol()->Register = RegisterThenFail;
  ASSERT_EQ(M.Load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Texts(M.TakeFenceFindings(), false),
            std::vector<std::string>{"the software SMI 0xE0 handler MovraSmaConfigureSoftSmiHandler points into the image unloaded at event 1"});

  constexpr uint64_t kBlock = 0x20000000;
  uint8_t Sent[36] = {};
  Sent[20] = 0xA5;
  ASSERT_TRUE(M.Memory().Write(kBlock, Sent, sizeof Sent));
  ASSERT_TRUE(M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, kBlock));
  SmiResult R = M.RaiseSwSmi(0xE0, 0);
  EXPECT_TRUE(R.Handled);
  EXPECT_TRUE(R.Statuses.empty());
  EXPECT_EQ(R.Refused, "not called: the handler points into the image unloaded at event 1");
  EXPECT_EQ(Texts(M.TakeFenceFindings(), false),
            std::vector<std::string>{"the software-SMI dispatcher, for SMI 0xE0, would call MovraSmaConfigureSoftSmiHandler, in the image "
                                     "unloaded at event 1; not called"});
  uint8_t After[36] = {};
  ASSERT_TRUE(M.Memory().Read(kBlock, After, sizeof After));
  EXPECT_EQ(std::memcmp(After, Sent, sizeof Sent), 0);
  EXPECT_TRUE(M.EventWrites().empty());
}

// On the image the pages themselves are gone for running: a jump into them
// faults instead of running the dropped code.
TEST(UnloadedImage, TheImagesPagesNoLongerRun) {
  if (LoadedImage::DefaultPath().empty()) {
    GTEST_SKIP() << "this build makes no image";
  }
  PlatformConfig Config;
  Config.Faults.Fail("SwDispatch2->Register", EFI_OUT_OF_RESOURCES);
  Machine M(Config, ModuleChoice::ShippedImage());
  ASSERT_EQ(M.Load(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(M.TakeFenceFindings().empty());
  // Still readable, for a report.
  ASSERT_NE(M.Symbol<uint64_t>("mMovraSmmServicePrivate"), nullptr);
  EXPECT_EQ(*M.Symbol<uint32_t>("mMovraSmmServicePrivate"), 0x3852564Du); // "MVR8"
  using Request = EFI_STATUS EFIAPI(MOVRA_SMM_SERVICE_PROTOCOL *, INT32 *);
  auto *Function = M.Symbol<Request>("MovraSmmServiceRequestOperation");
  ASSERT_NE(Function, nullptr);
  EXPECT_FALSE(M.Call([&] { Function(nullptr, nullptr); }));
  ASSERT_TRUE(M.ModuleFault().has_value());
}

} // namespace
} // namespace emu
