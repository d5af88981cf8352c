#include "Core/FaultPlan.h"

#include "Core/Guids.h"
#include "Core/MemoryLayout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

struct KnownService {
  const char *Name;
  bool NamesProtocol; // passes the gate the GUID it is asked about
};

// Add refuses a service missing here, and a protocol rule for one marked false. An entry must
// therefore agree with both the string the service passes to the gate and whether it passes a
// GUID.
const KnownService kServices[] = {
    {"gBS->AllocatePool", false},
    {"gBS->FreePool", false},
    {"gBS->HandleProtocol", true},
    {"gBS->InstallConfigurationTable", true},
    {"gBS->InstallProtocolInterface", true},
    {"gBS->LocateHandle", true},
    {"gBS->LocateProtocol", true},
    {"gBS->UninstallProtocolInterface", true},
    {"gDS->GetMemorySpaceMap", false},
    {"gSmst->SmiHandlerRegister", true},
    {"gSmst->SmiHandlerUnRegister", false},
    {"gSmst->SmiManage", false},
    {"gSmst->SmmAllocatePool", false},
    {"gSmst->SmmFreePool", false},
    {"gSmst->SmmHandleProtocol", true},
    {"gSmst->SmmInstallConfigurationTable", true},
    {"gSmst->SmmInstallProtocolInterface", true},
    {"gSmst->SmmLocateHandle", true},
    {"gSmst->SmmLocateProtocol", true},
    {"gSmst->SmmRegisterProtocolNotify", true},
    {"gSmst->SmmUninstallProtocolInterface", true},
    {"Operation->PerformOperation", false},
    {"SmmAccess2->Close", false},
    {"SmmAccess2->GetCapabilities", false},
    {"SmmAccess2->Lock", false},
    {"SmmAccess2->Open", false},
    {"SmmBase2->GetSmstLocation", false},
    {"SmmBase2->InSmm", false},
    {"SmmCpu->ReadSaveState", false},
    {"SmmCpu->WriteSaveState", false},
    {"SmmVariable->SmmGetNextVariableName", false},
    {"SmmVariable->SmmGetVariable", false},
    {"SmmVariable->SmmQueryVariableInfo", false},
    {"SmmVariable->SmmSetVariable", false},
    {"SwDispatch2->Register", false},
    {"SwDispatch2->UnRegister", false},
};

// Compares text, not pointers. The result points into the static table; null means the service is
// unknown.
const KnownService *FindService(const std::string &Service) {
  for (const KnownService &S : kServices) {
    if (Service == S.Name) {
      return &S;
    }
  }
  return nullptr;
}

} // namespace

const std::vector<std::string> &KnownServices() {
  static const std::vector<std::string> Names = [] {
    std::vector<std::string> All;
    for (const KnownService &S : kServices) {
      All.push_back(S.Name);
    }
    return All;
  }();
  return Names;
}

bool IsKnownService(const std::string &Service) { return FindService(Service) != nullptr; }

bool ServiceNamesProtocol(const std::string &Service) {
  const KnownService *S = FindService(Service);
  return S != nullptr && S->NamesProtocol;
}

namespace {

struct NamedGuid {
  const char *Name;
  EFI_GUID Guid;
};

// Serves both directions of the name lookup and the check in Add. A GUID missing here is still
// logged, as its text, but no rule can target it.
const NamedGuid kNames[] = {
    {"SmmBase2", guids::kSmmBase2},
    {"SmmAccess2", guids::kSmmAccess2},
    {"SmmSwDispatch2", guids::kSmmSwDispatch2},
    {"SmmCpu", guids::kSmmCpu},
    {"SmmVariable", guids::kSmmVariable},
    {"SmmEndOfDxe", guids::kSmmEndOfDxe},
    {"SmmReadyToLock", guids::kSmmReadyToLock},
    {"MovraSmmService", guids::kMovraSmmService},
    {"MovraSmmOperation", guids::kMovraSmmOperation},
    {"ZuldSmmExternalPointerChecker", guids::kPointerChecker},
    {"HobList", guids::kHobList},
    {"DxeServices", guids::kDxeServicesTable},
    {"MemoryAttributesTable", guids::kMemoryAttributesTable},
};

} // namespace

std::string GuidText(const EFI_GUID &G) {
  // The text takes 36 characters and a terminator.
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1],
                G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string GuidName(const EFI_GUID &Guid) {
  for (const NamedGuid &N : kNames) {
    if (SameGuid(N.Guid, Guid)) {
      return N.Name;
    }
  }
  return GuidText(Guid);
}

// Matches short names exactly; the hexadecimal form that GuidName falls back to gives nullopt.
std::optional<EFI_GUID> GuidByName(const std::string &Name) {
  for (const NamedGuid &N : kNames) {
    if (Name == N.Name) {
      return N.Guid;
    }
  }
  return std::nullopt;
}

namespace {

// The Name of every entry of a table, joined by ", ".
template <class Table> std::string Names(const Table &Entries) {
  std::string List;
  for (const auto &E : Entries) {
    List += List.empty() ? "" : ", ";
    List += E.Name;
  }
  return List;
}

} // namespace

std::string KnownGuidList() { return Names(kNames); }
std::string KnownServiceList() { return Names(kServices); }

namespace {

// GuidName cannot serve as this test, since it answers an unknown GUID with text rather than a
// failure.
bool KnownGuid(const EFI_GUID &Guid) {
  for (const NamedGuid &N : kNames) {
    if (SameGuid(N.Guid, Guid)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string FaultRuleText(const FaultRule &Rule) {
  std::string Text = Rule.Service;
  if (Rule.Protocol) {
    Text += " of " + GuidName(*Rule.Protocol);
  }
  return Text + (Rule.Call == 0 ? ", every call" : ", call " + std::to_string(Rule.Call));
}

FaultPlan &FaultPlan::Add(FaultRule Rule) {
  const KnownService *Service = FindService(Rule.Service);
  if (Service == nullptr) {
    throw FaultPlanError("service", "unknown service \"" + Rule.Service + "\"; the machine's services are: " + KnownServiceList());
  }
  if (Rule.Protocol) {
    // The gate matches a rule's protocol by GUID, so an unknown one would
    // only ever match a call the platform cannot name either.
    if (!KnownGuid(*Rule.Protocol)) {
      throw FaultPlanError("protocol", "unknown protocol " + GuidText(*Rule.Protocol) + "; the platform knows: " + KnownGuidList());
    }
    if (!Service->NamesProtocol) {
      throw FaultPlanError("protocol", Rule.Service + " names no protocol, so a fault for " + GuidName(*Rule.Protocol) +
                                           " would never fire; leave the protocol out");
    }
  }
  if (Rule.SucceedWithNull && Rule.Service != "gSmst->SmmAllocatePool") {
    throw FaultPlanError("returnNull", "only gSmst->SmmAllocatePool can succeed with a NULL buffer");
  }
  // A fault returns at once, doing nothing: answered Success, that is a
  // service claiming work it never did (an interface never set), which no
  // platform may do and no module can be held to.
  if (Rule.Status == EFI_SUCCESS && !Rule.SucceedWithNull) {
    throw FaultPlanError("status", Rule.Service + " cannot be made to fail with EFI_SUCCESS; give an error or a warning status");
  }
  mRules.push_back(std::move(Rule));
  return *this;
}

FaultPlan &FaultPlan::Fail(std::string Service, EFI_STATUS Status, uint32_t Call) {
  return Add(FaultRule{std::move(Service), Call, Status, std::nullopt, false});
}

FaultPlan &FaultPlan::FailFor(std::string Service, const EFI_GUID &Protocol, EFI_STATUS Status, uint32_t Call) {
  return Add(FaultRule{std::move(Service), Call, Status, Protocol, false});
}

FaultPlan &FaultPlan::ReturnNull(std::string Service, uint32_t Call) {
  return Add(FaultRule{std::move(Service), Call, EFI_SUCCESS, std::nullopt, true});
}

ServiceGate::ServiceGate(FaultPlan Plan) {
  for (const FaultRule &R : Plan.Rules()) {
    mRules.push_back(Counted{R, 0});
  }
}

// Goes on through the rules after one has fired, so that the later ones still count the call. With
// a rule for call 2 listed before one for every call, call 1 fires the second rule and call 2 the
// first; the second then has Seen 2 but Fired 1.
std::optional<FaultOutcome> ServiceGate::Match(const char *Service, const EFI_GUID *Protocol) {
  std::optional<FaultOutcome> Outcome;
  for (Counted &C : mRules) {
    if (C.Rule.Service != Service) {
      continue;
    }
    // Calls for another GUID are skipped before counting, so call 2 of such a rule is the second
    // call naming its protocol, not the second call of the service.
    if (C.Rule.Protocol && (Protocol == nullptr || !SameGuid(*C.Rule.Protocol, *Protocol))) {
      continue;
    }
    ++C.Seen;
    if (!Outcome && (C.Rule.Call == 0 || C.Rule.Call == C.Seen)) {
      ++C.Fired;
      Outcome = FaultOutcome{C.Rule.Status, C.Rule.SucceedWithNull};
    }
  }
  return Outcome;
}

EFI_STATUS ServiceGate::Leave(const char *Service, const EFI_GUID *Protocol, EFI_STATUS Status, bool Injected) {
  if (mRing.empty()) {
    return LeaveFirst(Service, Protocol, Status, Injected);
  }
  ServiceCallRecord &R = mRing[++mSequence % kLogCapacity];
  R.Sequence = mSequence;
  R.Service = Service;
  R.HasProtocol = Protocol != nullptr;
  if (Protocol != nullptr) {
    R.Protocol = *Protocol;
  }
  R.Injected = Injected;
  R.Status = Status;
  return Status;
}

// Apart from Leave, which then keeps no registers of its own.
EFI_STATUS ServiceGate::LeaveFirst(const char *Service, const EFI_GUID *Protocol, EFI_STATUS Status, bool Injected) {
  mRing.resize(kLogCapacity);
  return Leave(Service, Protocol, Status, Injected);
}

void ServiceGate::Keep(const char *Argument, uint64_t Address, uint64_t Length, bool Reads) {
  if (mHanded.size() >= kLogCapacity) {
    mHanded.erase(mHanded.begin(), mHanded.begin() + kLogCapacity / 2);
  }
  HandedPointer H{mSequence + 1, mCurrent, Argument, Address, Length, mLoads(), {}};
  // Devices answer their own loads: only RAM is read back here.
  if (Reads && Address >= layout::kRamBase && Address + Length <= layout::kRamEnd) {
    const auto *Bytes = reinterpret_cast<const uint8_t *>(Address);
    H.Read.assign(Bytes, Bytes + Length);
  }
  mHanded.push_back(std::move(H));
}

std::vector<HandedPointer> ServiceGate::HandedSince(uint64_t After) const {
  std::vector<HandedPointer> Out;
  for (const HandedPointer &H : mHanded) {
    if (H.Call > After && H.Call > mFirst) {
      Out.push_back(H);
    }
  }
  return Out;
}

ServiceCall ServiceGate::Named(const ServiceCallRecord &R) {
  return ServiceCall{R.Sequence, R.Service, R.HasProtocol ? GuidName(R.Protocol) : std::string(), R.Status, R.Injected};
}

std::vector<ServiceCall> ServiceGate::CallsSince(uint64_t After) const {
  std::vector<ServiceCall> Out;
  // After 5000 calls the oldest record left is 5000 - 4096 + 1 = 905. Before any call the loop
  // starts at 1 with mSequence 0, so the empty ring is not indexed.
  uint64_t Oldest = mSequence > kLogCapacity ? mSequence - kLogCapacity + 1 : 1;
  for (uint64_t S = std::max({After + 1, mFirst + 1, Oldest}); S <= mSequence; ++S) {
    Out.push_back(Named(mRing[S % kLogCapacity]));
  }
  return Out;
}

// A rule also counts as unfired when an earlier rule decided the call it was waiting for.
std::vector<FaultRule> ServiceGate::Unfired() const {
  std::vector<FaultRule> Out;
  for (const Counted &C : mRules) {
    if (C.Fired == 0) {
      Out.push_back(C.Rule);
    }
  }
  return Out;
}

std::vector<ServiceCall> ServiceGate::CallsOf(const std::string &Service) const {
  std::vector<ServiceCall> Out;
  for (ServiceCall &C : Calls()) {
    if (C.Service == Service) {
      Out.push_back(std::move(C));
    }
  }
  return Out;
}

std::string ServiceGate::FormatLog() const {
  std::string Text;
  char Line[200];
  for (const ServiceCall &C : Calls()) {
    // A GUID without a short name prints as 36 characters, wider than its column of 30, and pushes
    // the status to the right.
    std::snprintf(Line, sizeof Line, "%4llu %-36s %-30s 0x%llx%s\n", static_cast<unsigned long long>(C.Sequence), C.Service.c_str(),
                  C.Protocol.c_str(), static_cast<unsigned long long>(C.Status), C.Injected ? " (injected)" : "");
    Text += Line;
  }
  return Text;
}

} // namespace emu
