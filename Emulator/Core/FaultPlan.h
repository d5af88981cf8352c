// Fault injection and the service-call log. Every platform service the
// module can call goes through one ServiceGate: the gate asks the plan
// whether this call fails, and logs the call with the status it returned.
// Services are named as a firmware engineer writes them ("gBS->FreePool",
// "gSmst->SmmLocateProtocol", "SmmCpu->ReadSaveState").
#pragma once

#include "Core/Efi.h"
#include "Core/MemoryLayout.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// Short name of a protocol or table GUID ("SmmBase2", "HobList"), or its
// registry form when it is not one the platform knows.
std::string GuidName(const EFI_GUID &Guid);
std::string GuidText(const EFI_GUID &Guid);
// Two 8-byte compares, inline: every lookup by GUID makes it.
inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  uint64_t X[2];
  uint64_t Y[2];
  std::memcpy(X, &A, sizeof X);
  std::memcpy(Y, &B, sizeof Y);
  return ((X[0] ^ Y[0]) | (X[1] ^ Y[1])) == 0;
}
// The short name back to its GUID.
std::optional<EFI_GUID> GuidByName(const std::string &Name);

// Every service the platform routes through its gate, by the name it logs.
const std::vector<std::string> &KnownServices();
bool IsKnownService(const std::string &Service);
// The same, joined by ", ".
std::string KnownServiceList();
// Whether the service passes the gate a protocol or table GUID, which is what
// a rule's Protocol is matched against.
bool ServiceNamesProtocol(const std::string &Service);
// The short names GuidByName knows, joined by ", ".
std::string KnownGuidList();

struct FaultRule {
  std::string Service;
  uint32_t Call = 0; // 0: every call; N: only the Nth (from 1)
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  std::optional<EFI_GUID> Protocol; // count and fail only calls naming it
  bool SucceedWithNull = false;     // gSmst->SmmAllocatePool: EFI_SUCCESS, *Buffer = NULL
};

// "gBS->LocateProtocol of SmmAccess2, call 2", for messages.
std::string FaultRuleText(const FaultRule &Rule);

// A rule that could never fire: an unknown service, a protocol the platform
// does not know or the service never names, a NULL buffer from a service
// that returns none. Field is the rule's member at fault ("service",
// "protocol" or "returnNull") so that a caller can point at it.
class FaultPlanError : public std::invalid_argument {
public:
  FaultPlanError(std::string Field, const std::string &Message) : std::invalid_argument(Message), mField(std::move(Field)) {}
  const std::string &Field() const { return mField; }

private:
  std::string mField;
};

// Every way in refuses a rule that could never fire (FaultPlanError), so a
// misspelt name cannot leave a test passing without its fault.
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
  // A warning is a success: the service does its work, then answers with it.
  bool Warning() const { return !SucceedWithNull && Status != EFI_SUCCESS && !EFI_ERROR(Status); }
};

struct ServiceCall {
  uint64_t Sequence; // from 1
  std::string Service;
  std::string Protocol; // empty when the call names none
  EFI_STATUS Status;
  bool Injected; // the status came from the fault plan
};

// One call as the gate keeps it: plain values, named only when read.
// Service points at the literal the service passed.
struct ServiceCallRecord {
  uint64_t Sequence;
  const char *Service;
  EFI_GUID Protocol;
  bool HasProtocol;
  bool Injected;
  EFI_STATUS Status;
};

// A pointer argument of a service that reaches memory outside SMRAM (the
// caller's, which it can change while the service uses it), and the bytes
// the service read there, if it read them.
struct HandedPointer {
  uint64_t Call;       // the Sequence the call is logged with
  const char *Service; // the literal the service passed the gate
  const char *Argument;
  uint64_t Address;
  uint64_t Length;
  size_t LoadsBefore; // the module's loads in the event before the call
  std::vector<uint8_t> Read;
};

// Runs before any service does its work: the compiler's store hooks read
// the module's last store here, before a service may write memory
// (Memory/AccessHooks.h).
inline void (*gBeforeService)() = nullptr;

class ServiceGate {
public:
  explicit ServiceGate(FaultPlan Plan = {});

  // Counts the call against every rule for the service; the first rule that
  // fires decides the outcome.
  std::optional<FaultOutcome> Enter(const char *Service, const EFI_GUID *Protocol) {
    mCurrent = Service;
    if (gBeforeService != nullptr) {
      gBeforeService();
    }
    // Most machines plan no fault: the call costs a test.
    if (mRules.empty()) {
      return std::nullopt;
    }
    return Match(Service, Protocol);
  }
  // Logs the call; returns Status.
  EFI_STATUS Leave(const char *Service, const EFI_GUID *Protocol, EFI_STATUS Status, bool Injected = false);

  // The calls still in the log, oldest first: the last kLogCapacity, so a
  // long-lived machine (a fuzzer's) keeps a bounded log.
  std::vector<ServiceCall> Calls() const { return CallsSince(0); }
  // Those with a Sequence above After (Sequence() before an event: its calls).
  std::vector<ServiceCall> CallsSince(uint64_t After) const;
  // The Sequence of the last call logged, 0 before any.
  uint64_t Sequence() const { return mSequence; }
  // Where that count lives, for a log kept in a signal handler.
  const uint64_t *SequenceCounter() const { return &mSequence; }
  // The rules that have not injected a fault yet: a test whose rule is here
  // after its run did not test what it meant to.
  std::vector<FaultRule> Unfired() const;
  // Calls of one service, in order.
  std::vector<ServiceCall> CallsOf(const std::string &Service) const;
  void ClearLog() { mFirst = mSequence; }

  // From now on Hand logs the pointers it is given; Loads counts the
  // module's loads of the event so far.
  void WatchHanded(std::function<size_t()> Loads) { mLoads = std::move(Loads); }
  // Pointer, an argument of the service running now, reaches Length bytes;
  // Reads when the service reads them. Nothing is kept for SMRAM or for
  // memory the machine does not emulate (the host module's own data).
  void Hand(const char *Argument, const void *Pointer, uint64_t Length, bool Reads) {
    // Most pointers a module passes are to its own stack or data, or into
    // SMRAM: answered here, without a call.
    const uint64_t Address = reinterpret_cast<uint64_t>(Pointer);
    const uint64_t Last = Address + (Length == 0 ? 1 : Length); // a pointer to nothing still points somewhere
    const bool Emulated = Address < layout::kOpenBusEnd && Last > layout::kOpenBusBase;
    const bool Smram = Address >= layout::kSmramBase && Last <= layout::kSmramEnd;
    if (Emulated && !Smram && mLoads) {
      Keep(Argument, Address, Length, Reads);
    }
  }
  // Those of calls with a Sequence above After.
  std::vector<HandedPointer> HandedSince(uint64_t After) const;
  std::string FormatLog() const;

  static constexpr size_t kLogCapacity = 4096;

private:
  struct Counted {
    FaultRule Rule;
    uint32_t Seen = 0;
    uint32_t Fired = 0;
  };
  std::optional<FaultOutcome> Match(const char *Service, const EFI_GUID *Protocol);
  __attribute__((noinline)) EFI_STATUS LeaveFirst(const char *Service, const EFI_GUID *Protocol, EFI_STATUS Status, bool Injected);
  void Keep(const char *Argument, uint64_t Address, uint64_t Length, bool Reads);
  static ServiceCall Named(const ServiceCallRecord &R);

  std::vector<Counted> mRules;
  std::vector<ServiceCallRecord> mRing; // kLogCapacity, allocated at the first call
  uint64_t mSequence = 0;
  uint64_t mFirst = 0; // calls up to this Sequence are cleared
  const char *mCurrent = "";
  std::function<size_t()> mLoads;
  std::vector<HandedPointer> mHanded; // the last calls' only, as the log
};

// The usual shape of a gated service: a planned fault returns at once,
// touching nothing; a planned warning answers a success of Body; otherwise
// Body runs and its status is logged.
template <class Fn> EFI_STATUS Gated(ServiceGate &Gate, const char *Service, const EFI_GUID *Protocol, Fn &&Body) {
  if (std::optional<FaultOutcome> Fault = Gate.Enter(Service, Protocol)) {
    if (Fault->Warning()) {
      EFI_STATUS Status = Body();
      return Gate.Leave(Service, Protocol, Status == EFI_SUCCESS ? Fault->Status : Status, Status == EFI_SUCCESS);
    }
    return Gate.Leave(Service, Protocol, Fault->Status, true);
  }
  return Gate.Leave(Service, Protocol, Body());
}

} // namespace emu
