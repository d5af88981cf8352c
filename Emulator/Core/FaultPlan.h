// Fault injection and the service-call log. Every platform service the
// module can call goes through one ServiceGate: the gate asks the plan
// whether this call fails, and logs the call with the status it returned.
// Services are named as a firmware engineer writes them ("gBS->FreePool",
// "gSmst->SmmLocateProtocol", "SmmCpu->ReadSaveState").
#pragma once

#include "Core/Efi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// Short name of a protocol or table GUID ("SmmBase2", "HobList"), or its
// registry form when it is not one the platform knows.
std::string GuidName(const EFI_GUID &Guid);
std::string GuidText(const EFI_GUID &Guid);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);
// The short name back to its GUID.
std::optional<EFI_GUID> GuidByName(const std::string &Name);

// Every service the platform routes through its gate, by the name it logs.
const std::vector<std::string> &KnownServices();
bool IsKnownService(const std::string &Service);

struct FaultRule {
  std::string Service;
  uint32_t Call = 0;                  // 0: every call; N: only the Nth (from 1)
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  std::optional<EFI_GUID> Protocol;   // count and fail only calls naming it
  bool SucceedWithNull = false;       // gSmst->SmmAllocatePool: EFI_SUCCESS, *Buffer = NULL
};

class FaultPlan {
public:
  FaultPlan &Fail(std::string Service, EFI_STATUS Status, uint32_t Call = 0);
  FaultPlan &FailFor(std::string Service, const EFI_GUID &Protocol, EFI_STATUS Status, uint32_t Call = 0);
  FaultPlan &ReturnNull(std::string Service, uint32_t Call = 0);
  FaultPlan &Add(FaultRule Rule);

  const std::vector<FaultRule> &Rules() const { return mRules; }
  bool Empty() const { return mRules.empty(); }

private:
  std::vector<FaultRule> mRules;
};

struct FaultOutcome {
  EFI_STATUS Status;
  bool SucceedWithNull;
};

struct ServiceCall {
  uint64_t Sequence;    // from 1
  std::string Service;
  std::string Protocol; // empty when the call names none
  EFI_STATUS Status;
  bool Injected;        // the status came from the fault plan
};

class ServiceGate {
public:
  explicit ServiceGate(FaultPlan Plan = {});

  // Counts the call against every rule for the service; the first rule that
  // fires decides the outcome.
  std::optional<FaultOutcome> Enter(const char *Service, const EFI_GUID *Protocol);
  // Logs the call; returns Status.
  EFI_STATUS Leave(const char *Service, const EFI_GUID *Protocol, EFI_STATUS Status, bool Injected = false);

  const std::vector<ServiceCall> &Calls() const { return mCalls; }
  // Calls of one service, in order.
  std::vector<ServiceCall> CallsOf(const std::string &Service) const;
  void ClearLog() { mCalls.clear(); }
  std::string FormatLog() const;

private:
  struct Counted {
    FaultRule Rule;
    uint32_t Seen = 0;
  };
  std::vector<Counted> mRules;
  std::vector<ServiceCall> mCalls;
  uint64_t mSequence = 0;
};

// The usual shape of a gated service: a planned fault returns at once,
// touching nothing; otherwise Body runs and its status is logged.
template <class Fn> EFI_STATUS Gated(ServiceGate &Gate, const char *Service, const EFI_GUID *Protocol, Fn &&Body) {
  if (std::optional<FaultOutcome> Fault = Gate.Enter(Service, Protocol)) {
    return Gate.Leave(Service, Protocol, Fault->Status, true);
  }
  return Gate.Leave(Service, Protocol, Body());
}

} // namespace emu
