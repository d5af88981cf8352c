// The controller service protocol as other SMM drivers see it: what they find
// under its GUID, and what RequestOperation answers in each situation.
#include "DriverFixture.h"

namespace emu::drivertest {
namespace {

struct RequestCase {
  const char *Name;
  bool NullThis;
  bool NullResult;
  bool OperationInstalled;
  std::optional<EFI_STATUS> LocateFault; // the SMM core fails the locate with this
  EFI_STATUS Answer;                     // what PerformOperation returns
  EFI_STATUS Status;
  bool ResultWritten;
  INT32 Result;
  bool Located;  // the operation protocol was asked for
  bool Asserted; // a breakpoint was recorded
};

constexpr INT32 kOldResult = 0x5A5A1234;

// Name, NullThis, NullResult, operation installed, locate fault, answer;
// expected status, *Result written, *Result, located, asserted.
const RequestCase kRequestCases[] = {
    {"NullResult", false, true, true, {}, EFI_SUCCESS, EFI_INVALID_PARAMETER, false, kOldResult, false, false},
    {"NullThis", true, false, true, {}, EFI_SUCCESS, EFI_INVALID_PARAMETER, false, kOldResult, false, false},
    {"BothNull", true, true, true, {}, EFI_SUCCESS, EFI_INVALID_PARAMETER, false, kOldResult, false, false},
    {"OperationProtocolMissing", false, false, false, {}, EFI_SUCCESS, EFI_NOT_FOUND, false, kOldResult, true, true},
    // The locate status is passed on as it came, not mapped to another code.
    {"LocateFailsOtherwise", false, false, true, EFI_ACCESS_DENIED, EFI_SUCCESS, EFI_ACCESS_DENIED, false, kOldResult, true, true},
    {"OperationSucceeds", false, false, true, {}, EFI_SUCCESS, EFI_SUCCESS, true, 0, true, false},
    {"FirstWarningIsSuccess", false, false, true, {}, EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS, true, 0, true, false},
    {"LastWarningIsSuccess", false, false, true, {}, EFI_WARN_STALE_DATA, EFI_SUCCESS, true, 0, true, false},
    {"UnknownWarningIsSuccess", false, false, true, {}, 0x7FFFFFFFFFFFFFFFull, EFI_SUCCESS, true, 0, true, false},
    // The operation's own error code is not passed on.
    {"NotReadyIsDeviceError", false, false, true, {}, EFI_NOT_READY, EFI_DEVICE_ERROR, true, -1, true, false},
    {"DeviceErrorStaysDeviceError", false, false, true, {}, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true, -1, true, false},
    {"BareHighBitIsDeviceError", false, false, true, {}, 0x8000000000000000ull, EFI_DEVICE_ERROR, true, -1, true, false},
    {"UnknownErrorIsDeviceError", false, false, true, {}, 0x80000000000000C8ull, EFI_DEVICE_ERROR, true, -1, true, false},
};

class RequestOperation : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestOperation, AnswersAsItsTableSays) {
  const RequestCase &C = GetParam();
  PlatformConfig Config;
  Config.Protocols.Operation = C.OperationInstalled;
  Config.Protocols.OperationStatus = C.Answer;
  if (C.LocateFault) {
    Config.Faults.FailFor("gSmst->SmmLocateProtocol", guids::kMovraSmmOperation, *C.LocateFault);
  }
  Machine M(Config);
  ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.Services().FormatLog();
  M.Services().ClearLog();
  const size_t BreakpointsAfterLoad = M.Breakpoints().size();

  ServiceCallResult R = M.CallRequestOperation(C.NullThis, C.NullResult, kOldResult);
  ASSERT_TRUE(R.Ran);
  ASSERT_TRUE(R.Found);
  ASSERT_TRUE(R.Fault.empty()) << R.Fault;
  EXPECT_EQ(R.Status, C.Status);
  EXPECT_EQ(R.Result, C.Result);
  EXPECT_EQ(UnfiredFaults(M), "");

  std::vector<ServiceCall> Locates = M.Services().CallsOf("gSmst->SmmLocateProtocol");
  if (C.Located) {
    ASSERT_EQ(Locates.size(), 1u) << M.Services().FormatLog();
    EXPECT_EQ(Locates[0].Protocol, GuidName(guids::kMovraSmmOperation));
  } else {
    EXPECT_TRUE(Locates.empty()) << M.Services().FormatLog();
  }
  // PerformOperation runs exactly when *Result gets written.
  EXPECT_EQ(M.Operation().Calls(), C.ResultWritten ? 1u : 0u);
  EXPECT_EQ(M.Breakpoints().size() - BreakpointsAfterLoad, C.Asserted ? 1u : 0u);
  if (C.Asserted) {
    EXPECT_NE(ConsoleText(M).find("ASSERT_EFI_ERROR (Status = "), std::string::npos) << ConsoleText(M);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestOperation, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase> &Info) { return std::string(Info.param.Name); });

TEST(ServiceProtocol, LocatesTheOperationProtocolOnEveryCall) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  M.Services().ClearLog();
  M.Operation().SetAnswer(EFI_DEVICE_ERROR);
  EXPECT_EQ(M.CallRequestOperation(false, false, 7).Result, -1);
  // A failure does not stick: the next call reaches the operation afresh.
  M.Operation().SetAnswer(EFI_SUCCESS);
  ServiceCallResult R = M.CallRequestOperation(false, false, 7);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Result, 0);
  EXPECT_EQ(M.Services().CallsOf("gSmst->SmmLocateProtocol").size(), 2u);
  EXPECT_EQ(M.Operation().Calls(), 2u);
}

TEST(ServiceProtocol, InterfaceSitsBehindTheSignatureAndANullHandle) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(M.Smm().Database().Locate(&kServiceGuid, nullptr, &Interface), EFI_SUCCESS);
  ASSERT_NE(Interface, nullptr);
  // The interface lives in the module's own data, for the life of the image.
  EXPECT_TRUE(InModule(M, Interface));

  uint8_t Bytes[32];
  std::memcpy(Bytes, static_cast<uint8_t *>(Interface) - 16, sizeof Bytes);
  const uint8_t Header[16] = {'M', 'V', 'R', '8', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(Bytes, Header, 16), 0);
  UINT64 Revision;
  std::memcpy(&Revision, Bytes + 16, 8);
  EXPECT_EQ(Revision, 1u);
  // The second member is the operation itself, in the module.
  VOID *Operation;
  std::memcpy(&Operation, Bytes + 24, 8);
  EXPECT_TRUE(InModule(M, Operation));

  // Installed once, on a handle of its own.
  size_t Installed = 0;
  for (const ProtocolDatabase::HandleRecord &H : M.Smm().Database().Handles()) {
    for (const ProtocolDatabase::Entry &E : H.Protocols) {
      if (SameGuid(E.Protocol, kServiceGuid)) {
        ++Installed;
        EXPECT_EQ(H.Protocols.size(), 1u);
      }
    }
  }
  EXPECT_EQ(Installed, 1u);
}

class FailedInstallation : public ::testing::TestWithParam<EFI_STATUS> {};

TEST_P(FailedInstallation, GivesDeviceErrorWhateverTheCoreSaid) {
  PlatformConfig Config;
  Config.Faults.FailFor("gSmst->SmmInstallProtocolInterface", kServiceGuid, GetParam());
  Machine M(Config);
  EXPECT_EQ(M.Load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(UnfiredFaults(M), "");
  EXPECT_FALSE(M.ModuleFault()) << *M.ModuleFault();
  EXPECT_EQ(M.Breakpoints().size(), 1u);
  EXPECT_NE(ConsoleText(M).find("\nASSERT_EFI_ERROR (Status = "), std::string::npos) << ConsoleText(M);
  EXPECT_TRUE(ModuleInterfaces(M).empty());
  // Nothing after the failed installation: no handler is registered.
  EXPECT_FALSE(M.SwSmi().Registered(kSwSmi));
  EXPECT_TRUE(M.Services().CallsOf("SwDispatch2->Register").empty());
  // The destructors ran: the SMRAM map copies went back to the SMM pool.
  EXPECT_EQ(M.SmmPoolStats().Outstanding, 0u);
  EXPECT_TRUE(M.PoolProblems().empty());
}

INSTANTIATE_TEST_SUITE_P(CoreStatuses, FailedInstallation,
                         ::testing::Values(EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED,
                                           EFI_ALREADY_STARTED));

TEST(ServiceProtocol, EachMachineLoadsTheRecordZeroed) {
  {
    Machine First;
    ASSERT_EQ(First.Load(), EFI_SUCCESS);
    auto *Record = First.Symbol<uint8_t>("mMovraSmmServicePrivate");
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record[0], 'M');
  }
  Machine Second;
  auto *Record = Second.Symbol<uint8_t>("mMovraSmmServicePrivate");
  ASSERT_NE(Record, nullptr);
  const uint8_t Zero[32] = {};
  EXPECT_EQ(std::memcmp(Record, Zero, sizeof Zero), 0);
  // And nothing of the first machine's database carried over.
  EXPECT_TRUE(ModuleInterfaces(Second).empty());
  ASSERT_EQ(Second.Load(), EFI_SUCCESS);
  EXPECT_EQ(ModuleInterfaces(Second).size(), 1u);
}

} // namespace
} // namespace emu::drivertest
