// Start-up as the SMM core sees it: the order in which the libraries reach
// the platform, what a failed constructor leaves behind, and that no failing
// platform service takes the host down with the module.
#include "DriverFixture.h"

#include <functional>
#include <regex>

namespace emu::drivertest {
namespace {

// What the platform had seen when the module made its first service call.
struct FirstCall {
  Machine *Watched = nullptr;
  EFI_LOCATE_PROTOCOL Original = nullptr;
  bool Seen = false;
  size_t PortAccesses = 0;
  size_t ServiceCallsBefore = 0;
};
FirstCall gFirst;

EFI_STATUS EFIAPI WatchLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (!gFirst.Seen) {
    gFirst.Seen = true;
    gFirst.PortAccesses = gFirst.Watched->Trace().Records().size();
    gFirst.ServiceCallsBefore = gFirst.Watched->ServiceCalls().size();
  }
  return gFirst.Original(Protocol, Registration, Interface);
}

TEST(Startup, DebugConsoleComesUpBeforeAnyServiceCall) {
  Machine M;
  gFirst = FirstCall{&M, M.SystemTable()->BootServices->LocateProtocol};
  M.SystemTable()->BootServices->LocateProtocol = WatchLocateProtocol;
  M.Trace().Enable(true);
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  ASSERT_TRUE(gFirst.Seen);
  EXPECT_EQ(gFirst.ServiceCallsBefore, 0u) << M.Services().FormatLog();

  // Before that call: the LPC decode (PCI mechanism 1), the Super I/O, and the
  // line control of both UARTs.
  bool Pci = false, SuperIo = false, Com1Lcr = false, Com2Lcr = false;
  const std::vector<AccessRecord> &Records = M.Trace().Records();
  ASSERT_LE(gFirst.PortAccesses, Records.size());
  for (size_t N = 0; N < gFirst.PortAccesses; ++N) {
    const AccessRecord &R = Records[N];
    if (R.Kind != AccessKind::IoWrite) {
      continue;
    }
    Pci |= R.Address == 0xCF8;
    SuperIo |= R.Address == 0x4E;
    Com1Lcr |= R.Address == 0x3F8 + 3;
    Com2Lcr |= R.Address == 0x2F8 + 3;
  }
  EXPECT_TRUE(Pci);
  EXPECT_TRUE(SuperIo);
  EXPECT_TRUE(Com1Lcr);
  EXPECT_TRUE(Com2Lcr);
}

struct Call {
  std::string Service;
  std::string Protocol; // empty: any
};

// Index in Log of each expected call, matched in order; -1 from the first miss.
std::vector<long> MatchInOrder(const std::vector<ServiceCall> &Log, const std::vector<Call> &Expected) {
  std::vector<long> At;
  size_t From = 0;
  for (const Call &E : Expected) {
    long Found = -1;
    for (size_t N = From; N < Log.size(); ++N) {
      if (Log[N].Service == E.Service && (E.Protocol.empty() || Log[N].Protocol == E.Protocol)) {
        Found = long(N);
        break;
      }
    }
    At.push_back(Found);
    if (Found < 0) {
      break;
    }
    From = size_t(Found) + 1;
  }
  return At;
}

TEST(Startup, LibrariesReachThePlatformInStartupOrder) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  const std::vector<ServiceCall> &Log = M.ServiceCalls();
  const std::string SmmAccess2 = GuidName(guids::kSmmAccess2);
  const std::vector<Call> Expected = {
      // gSmst through EFI_SMM_BASE2_PROTOCOL.
      {"gBS->LocateProtocol", GuidName(guids::kSmmBase2)},
      {"SmmBase2->GetSmstLocation", ""},
      // The pool library's own SMRAM map copy: the two-call capabilities.
      {"gBS->LocateProtocol", SmmAccess2},
      {"SmmAccess2->GetCapabilities", ""},
      {"SmmAccess2->GetCapabilities", ""},
      // The pointer checker.
      {"gSmst->SmmLocateProtocol", GuidName(guids::kPointerChecker)},
      // The validation library: its SMRAM map copy, then its two notifications.
      {"gBS->LocateProtocol", SmmAccess2},
      {"SmmAccess2->GetCapabilities", ""},
      {"SmmAccess2->GetCapabilities", ""},
      {"gSmst->SmmRegisterProtocolNotify", GuidName(guids::kSmmEndOfDxe)},
      {"gSmst->SmmRegisterProtocolNotify", GuidName(guids::kSmmReadyToLock)},
      // The entry: publish, then register the software SMI.
      {"gSmst->SmmInstallProtocolInterface", GuidName(kServiceGuid)},
      {"gSmst->SmmLocateProtocol", GuidName(guids::kSmmSwDispatch2)},
      {"SwDispatch2->Register", ""},
  };
  std::vector<long> At = MatchInOrder(Log, Expected);
  ASSERT_EQ(At.size(), Expected.size());
  EXPECT_NE(At.back(), -1) << "missing or out of order: " << Expected[At.size() - 1].Service << " " << Expected[At.size() - 1].Protocol
                           << "\n"
                           << M.Services().FormatLog();
  // Nothing reaches the platform before gSmst is being bound, nothing after the registration.
  EXPECT_EQ(At.front(), 0) << M.Services().FormatLog();
  EXPECT_EQ(At.back(), long(Log.size()) - 1) << M.Services().FormatLog();
}

TEST(Startup, MissingPointerCheckerAssertsAndStartupGoesOn) {
  PlatformConfig Config;
  Config.Protocols.PointerChecker = false;
  Machine M(Config);
  EXPECT_EQ(M.Load(), EFI_SUCCESS);
  EXPECT_FALSE(M.ModuleFault());

  const std::string Console = ConsoleText(M);
  // The library's own assertion comes first; the constructor list asserts the returned status too.
  std::smatch Match;
  const std::regex Lines(
      "\nASSERT_EFI_ERROR \\(Status = Not Found\\)\n"
      "ASSERT \\[ZuldMovraSmm\\] ([^\n]*ZuldSmmExternalPointerCheckerLib[^\n(]*)\\(([0-9]+)\\): !EFI_ERROR \\(Status\\)\n");
  ASSERT_TRUE(std::regex_search(Console, Match, Lines)) << Console;
  EXPECT_GT(std::stoi(Match[2].str()), 0);
  EXPECT_EQ(Occurrences(Console, "\nASSERT_EFI_ERROR (Status = Not Found)\n"), M.Breakpoints().size()) << Console;
  // Two: the library's own, and the constructor list's of the status it returned.
  ASSERT_EQ(M.Breakpoints().size(), 2u) << Console;
  // The breakpoint comes after the assertion text is on the console.
  EXPECT_GE(M.Breakpoints().front().ConsoleBytes, size_t(Match.position(0) + Match.length(0)));

  // Start-up went on: the validation library and the entry did their work.
  EXPECT_EQ(M.Services().CallsOf("gSmst->SmmRegisterProtocolNotify").size(), 2u);
  EXPECT_EQ(ModuleInterfaces(M).size(), 1u);
  EXPECT_TRUE(M.SwSmi().Registered(kSwSmi));
  EXPECT_EQ(M.CallRequestOperation(false, false, 9).Status, EFI_SUCCESS);
}

// The constructor answers with the locate's status, so a missing protocol
// is a failed constructor and not only an assertion inside it.
TEST(Startup, PointerCheckerConstructorReturnsTheLocateStatus) {
  using Constructor = EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  const struct {
    const char *Name;
    bool Present;
    EFI_STATUS Injected; // EFI_SUCCESS: none
    EFI_STATUS Returned;
  } Rows[] = {
      {"present", true, EFI_SUCCESS, EFI_SUCCESS},
      {"missing", false, EFI_SUCCESS, EFI_NOT_FOUND},
      {"locate refused", true, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
  };
  for (const auto &R : Rows) {
    PlatformConfig Config;
    Config.Protocols.PointerChecker = R.Present;
    Machine M(Config);
    ASSERT_EQ(M.Load(), EFI_SUCCESS) << R.Name;
    auto *Ctor = M.Symbol<Constructor>("ZuldSmmExternalPointerCheckerLibConstructor");
    ASSERT_NE(Ctor, nullptr);
    if (R.Injected != EFI_SUCCESS) {
      M.Services() = ServiceGate(FaultPlan().FailFor("gSmst->SmmLocateProtocol", guids::kPointerChecker, R.Injected));
    }
    EFI_STATUS Status = EFI_ABORTED;
    ASSERT_TRUE(M.Call([&] { Status = Ctor(nullptr, M.SystemTable()); })) << R.Name;
    EXPECT_EQ(Status, R.Returned) << R.Name;
  }
}

// Without the SMM services table (or the boot services that lead to it) the
// load fails with a status: no constructor and no entry reaches through a
// NULL table, and nothing of the module is left behind.
TEST(Startup, MissingServicesTableFailsTheLoadCleanly) {
  struct Row {
    const char *What;
    std::function<void(PlatformConfig &)> Setup;
    bool NoBootServices;
  };
  const Row Rows[] = {
      {"EFI_SMM_BASE2_PROTOCOL's locate fails",
       [](PlatformConfig &C) { C.Faults.FailFor("gBS->LocateProtocol", guids::kSmmBase2, EFI_ACCESS_DENIED); }, false},
      {"GetSmstLocation fails", [](PlatformConfig &C) { C.Faults.Fail("SmmBase2->GetSmstLocation", EFI_UNSUPPORTED); }, false},
      {"no boot services table", [](PlatformConfig &) {}, true},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.What);
    PlatformConfig Config;
    R.Setup(Config);
    Machine M(Config);
    EFI_BOOT_SERVICES *Bs = M.SystemTable()->BootServices;
    if (R.NoBootServices) {
      M.SystemTable()->BootServices = nullptr;
    }
    const EFI_STATUS Status = M.Load();
    M.SystemTable()->BootServices = Bs;

    EXPECT_FALSE(M.ModuleFault()) << *M.ModuleFault();
    EXPECT_EQ(Status, EFI_NOT_READY);
    EXPECT_FALSE(M.Breakpoints().empty());
    EXPECT_TRUE(ModuleInterfaces(M).empty());
    EXPECT_FALSE(M.SwSmi().Registered(kSwSmi));
    EXPECT_EQ(M.Smm().Database().NotificationCount(), 0u);
    EXPECT_EQ(M.SmmPoolStats().Outstanding, 0u);
    EXPECT_TRUE(M.PoolProblems().empty());
    // The platform goes on; nothing of the module answers.
    EXPECT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
    EXPECT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
    EXPECT_FALSE(M.RaiseSwSmi(kSwSmi, 0).Handled);
  }
}

// A platform service failing while the libraries bind. Each leaves the module
// with an assertion; the first two leave it without gSmst.
struct StartupFault {
  const char *Name;
  FaultRule Rule;
};

FaultRule Rule(const char *Service, uint32_t Call, EFI_STATUS Status, std::optional<EFI_GUID> Protocol = std::nullopt,
               bool SucceedWithNull = false) {
  return FaultRule{Service, Call, Status, Protocol, SucceedWithNull};
}

const StartupFault kStartupFaults[] = {
    {"SmmBase2Locate", Rule("gBS->LocateProtocol", 0, EFI_NOT_FOUND, guids::kSmmBase2)},
    {"GetSmstLocation", Rule("SmmBase2->GetSmstLocation", 0, EFI_UNSUPPORTED)},
    {"PoolLibSmmAccess2Locate", Rule("gBS->LocateProtocol", 1, EFI_NOT_FOUND, guids::kSmmAccess2)},
    {"PoolLibSizeQuery", Rule("SmmAccess2->GetCapabilities", 1, EFI_DEVICE_ERROR)},
    {"PoolLibMapRead", Rule("SmmAccess2->GetCapabilities", 2, EFI_DEVICE_ERROR)},
    {"PoolLibAllocation", Rule("gSmst->SmmAllocatePool", 1, EFI_OUT_OF_RESOURCES)},
    {"ValidationSmmAccess2Locate", Rule("gBS->LocateProtocol", 2, EFI_NOT_FOUND, guids::kSmmAccess2)},
    {"ValidationAllocationNull", Rule("gSmst->SmmAllocatePool", 2, EFI_SUCCESS, std::nullopt, true)},
    {"NotifyRegistration", Rule("gSmst->SmmRegisterProtocolNotify", 0, EFI_OUT_OF_RESOURCES)},
    {"AnySmmLocate", Rule("gSmst->SmmLocateProtocol", 0, EFI_NOT_FOUND)},
};

class StartupServiceFailure : public ::testing::TestWithParam<StartupFault> {};

TEST_P(StartupServiceFailure, NeverTakesTheHostDown) {
  const StartupFault &F = GetParam();
  PlatformConfig Config;
  Config.Faults.Add(F.Rule);
  Machine M(Config);
  EFI_STATUS Status = M.Load();
  EXPECT_EQ(UnfiredFaults(M), "") << M.Services().FormatLog();
  EXPECT_FALSE(M.Breakpoints().empty()) << "the failure was not asserted\n" << M.Services().FormatLog();
  if (M.ModuleFault()) {
    EXPECT_EQ(Status, EFI_ABORTED);
    EXPECT_EQ(M.ModuleFault()->rfind("module fault: ", 0), 0u) << *M.ModuleFault();
    // A faulted module gets no further events.
    EXPECT_EQ(M.SignalEndOfDxe(), EFI_ABORTED);
    EXPECT_FALSE(M.RaiseSwSmi(kSwSmi, 0).Ran);
    EXPECT_FALSE(M.CallRequestOperation(false, false, 0).Ran);
    return;
  }
  // The module went on: the platform can go on with it, whatever it answers.
  M.SignalEndOfDxe();
  M.SignalReadyToLock();
  SmiResult Smi = RaiseWithBlock(M, layout::kScratchBase, MakeBlock(0, 0x11223344, 0x55));
  EXPECT_TRUE(Smi.Fault.empty()) << Smi.Fault;
  EXPECT_TRUE(M.CallRequestOperation(false, false, 0).Fault.empty());
  EXPECT_FALSE(M.ModuleFault()) << *M.ModuleFault();
}

INSTANTIATE_TEST_SUITE_P(Services, StartupServiceFailure, ::testing::ValuesIn(kStartupFaults),
                         [](const ::testing::TestParamInfo<StartupFault> &Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace emu::drivertest
