#include "Core/FaultPlan.h"

#include "Core/Guids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

const std::vector<std::string> &KnownServices() {
  static const std::vector<std::string> Names = {
      "gBS->AllocatePool",
      "gBS->FreePool",
      "gBS->HandleProtocol",
      "gBS->InstallConfigurationTable",
      "gBS->InstallProtocolInterface",
      "gBS->LocateHandle",
      "gBS->LocateProtocol",
      "gBS->UninstallProtocolInterface",
      "gDS->GetMemorySpaceMap",
      "gSmst->SmiHandlerRegister",
      "gSmst->SmiHandlerUnRegister",
      "gSmst->SmiManage",
      "gSmst->SmmAllocatePool",
      "gSmst->SmmFreePool",
      "gSmst->SmmHandleProtocol",
      "gSmst->SmmInstallConfigurationTable",
      "gSmst->SmmInstallProtocolInterface",
      "gSmst->SmmLocateHandle",
      "gSmst->SmmLocateProtocol",
      "gSmst->SmmRegisterProtocolNotify",
      "gSmst->SmmUninstallProtocolInterface",
      "Operation->PerformOperation",
      "SmmAccess2->Close",
      "SmmAccess2->GetCapabilities",
      "SmmAccess2->Lock",
      "SmmAccess2->Open",
      "SmmBase2->GetSmstLocation",
      "SmmBase2->InSmm",
      "SmmCpu->ReadSaveState",
      "SmmCpu->WriteSaveState",
      "SmmVariable->SmmGetNextVariableName",
      "SmmVariable->SmmGetVariable",
      "SmmVariable->SmmQueryVariableInfo",
      "SmmVariable->SmmSetVariable",
      "SwDispatch2->Register",
      "SwDispatch2->UnRegister",
  };
  return Names;
}

bool IsKnownService(const std::string &Service) {
  const std::vector<std::string> &Names = KnownServices();
  return std::find(Names.begin(), Names.end(), Service) != Names.end();
}

namespace {

struct NamedGuid {
  const char *Name;
  EFI_GUID Guid;
};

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

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

std::string GuidText(const EFI_GUID &G) {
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

std::optional<EFI_GUID> GuidByName(const std::string &Name) {
  for (const NamedGuid &N : kNames) {
    if (Name == N.Name) {
      return N.Guid;
    }
  }
  return std::nullopt;
}

FaultPlan &FaultPlan::Add(FaultRule Rule) {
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

std::optional<FaultOutcome> ServiceGate::Enter(const char *Service, const EFI_GUID *Protocol) {
  std::optional<FaultOutcome> Outcome;
  for (Counted &C : mRules) {
    if (C.Rule.Service != Service) {
      continue;
    }
    if (C.Rule.Protocol && (Protocol == nullptr || !SameGuid(*C.Rule.Protocol, *Protocol))) {
      continue;
    }
    ++C.Seen;
    if (!Outcome && (C.Rule.Call == 0 || C.Rule.Call == C.Seen)) {
      Outcome = FaultOutcome{C.Rule.Status, C.Rule.SucceedWithNull};
    }
  }
  return Outcome;
}

EFI_STATUS ServiceGate::Leave(const char *Service, const EFI_GUID *Protocol, EFI_STATUS Status, bool Injected) {
  mCalls.push_back(ServiceCall{++mSequence, Service, Protocol != nullptr ? GuidName(*Protocol) : std::string(), Status, Injected});
  return Status;
}

std::vector<ServiceCall> ServiceGate::CallsOf(const std::string &Service) const {
  std::vector<ServiceCall> Out;
  for (const ServiceCall &C : mCalls) {
    if (C.Service == Service) {
      Out.push_back(C);
    }
  }
  return Out;
}

std::string ServiceGate::FormatLog() const {
  std::string Text;
  char Line[200];
  for (const ServiceCall &C : mCalls) {
    std::snprintf(Line, sizeof Line, "%4llu %-36s %-30s 0x%llx%s\n", static_cast<unsigned long long>(C.Sequence), C.Service.c_str(),
                  C.Protocol.c_str(), static_cast<unsigned long long>(C.Status), C.Injected ? " (injected)" : "");
    Text += Line;
  }
  return Text;
}

} // namespace emu
