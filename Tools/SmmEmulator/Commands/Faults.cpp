#include "Commands/Faults.h"

#include "Findings/EventWatch.h"
#include "Reports/Progress.h"
#include "Findings/ReadFindings.h"
#include "Reports/Reports.h"
#include "Player/Runner.h"
#include "Core/StatusNames.h"
#include "Scenario/JsonNode.h"

#include <chrono>
#include <cstring>
#include <map>

namespace emu::tool {
namespace {

constexpr size_t kStatusOffset = 20;

// The module's long-lived SMM pool buffers: the pool library's and the
// validation library's SMRAM copies (kept from load), the End-of-DXE
// snapshots (never freed).
constexpr const char *kKept[] = {"mSmramRanges", "mSmmMemLibInternalSmramRanges", "mSmmMemLibGcdMemSpace",
                                 "mSmmMemLibMemoryAttributesTable"};
constexpr size_t kKeptCount = sizeof kKept / sizeof kKept[0];

struct Kept {
  uint64_t Pointer[kKeptCount] = {};
  bool Known = false; // the module names them all
};

struct EventFacts {
  std::vector<WriteRange> Writes;
  std::vector<ServiceCall> Calls;
  PoolStats PoolBefore;
  PoolStats PoolAfter;
  Kept Before;
  Kept After;
  // Bytes and blocks of the kept buffers that the pool holds afterwards.
  uint64_t KeptBytes[kKeptCount] = {};
  bool KeptOwned[kKeptCount] = {};
  bool Faulted = false; // the module faulted or hung in this event
  std::string FaultText;
};

Kept ReadKept(Machine &M) {
  Kept K;
  K.Known = true;
  for (size_t I = 0; I < kKeptCount; ++I) {
    auto *Slot = M.Symbol<uint64_t>(kKept[I]);
    if (Slot == nullptr) {
      K.Known = false;
      continue;
    }
    K.Pointer[I] = *Slot;
  }
  return K;
}

// Records what each event did, through the one adapter.
struct Recorder {
  EventWatch Watch;
  std::vector<EventFacts> Events;
  bool FaultBefore = false;

  void operator()(Machine &M, size_t Index, bool After) {
    if (Events.size() <= Index) {
      Events.resize(Index + 1);
    }
    EventFacts &F = Events[Index];
    if (!After) {
      FaultBefore = M.ModuleFault().has_value();
      F.PoolBefore = M.SmmPoolStats();
      F.Before = ReadKept(M);
      Watch.Begin(M);
      return;
    }
    Watch.End(M);
    F.Writes = Watch.WritesOutsideSmram();
    F.Calls = Watch.Calls();
    F.PoolAfter = M.SmmPoolStats();
    F.After = ReadKept(M);
    for (size_t I = 0; I < kKeptCount; ++I) {
      int64_t Size = F.After.Pointer[I] != 0 ? M.Smm().SmmPool().BlockSize(F.After.Pointer[I]) : -1;
      F.KeptOwned[I] = Size >= 0;
      F.KeptBytes[I] = Size >= 0 ? uint64_t(Size) : 0;
    }
    F.Faulted = !FaultBefore && M.ModuleFault().has_value();
    F.FaultText = F.Faulted ? *M.ModuleFault() : "";
  }
};

// What the failure tables give for one failed service in one kind of event.
// Injected: the failed call's status comes back; Fixed: the row's status;
// AsWritten: start-up goes on, so the status of the run without the fault.
enum class Expect { Injected, Fixed, AsWritten };
enum class BlockAfter { Any, Untouched, StatusFailed };
enum class ResultAfter { Any, Unchanged, MinusOne };

struct StatusRow {
  EventKind Kind;
  const char *Service;
  const char *Protocol; // nullptr: any
  bool NoBuffer;        // the allocation succeeds with no buffer
  Expect How;
  uint64_t Status;
  BlockAfter Block = BlockAfter::Any;
  ResultAfter Result = ResultAfter::Any;
  // The registration failed: where the service protocol could not be
  // withdrawn, the driver stays loaded and the load succeeds.
  bool KeptWhenUnwithdrawn = false;
};

constexpr uint64_t kSuccess = 0;
constexpr uint64_t kInvalidParameter = 0x8000000000000002ull;
constexpr uint64_t kOutOfResources = 0x8000000000000009ull;
constexpr uint64_t kDeviceError = 0x8000000000000007ull;
constexpr uint64_t kNotFound = 0x800000000000000Eull;
constexpr uint64_t kUnsupported = 0x8000000000000003ull;
constexpr uint64_t kAccessDenied = 0x800000000000000Full;
constexpr uint64_t kWriteProtected = 0x8000000000000008ull;
constexpr uint64_t kSecurityViolation = 0x800000000000001Aull;
constexpr uint64_t kWarnStaleData = 5;

// The statuses each service can answer a failure with, as the UEFI and PI
// specifications list them, and whether it can answer a success with a
// warning: another driver's protocol can (its code is not the core's, and
// an SMM driver may read only EFI_ERROR from it); the core's services list
// none. A service not listed fails with EFI_DEVICE_ERROR.
struct ServiceStatuses {
  const char *Service;
  std::vector<uint64_t> Errors;
  bool Warning;
};

const ServiceStatuses kStatuses[] = {
    {"gSmst->SmmLocateProtocol", {kNotFound, kInvalidParameter}, false},
    {"gBS->LocateProtocol", {kNotFound, kInvalidParameter}, false},
    {"gSmst->SmmAllocatePool", {kOutOfResources, kInvalidParameter}, false},
    {"gSmst->SmmFreePool", {kInvalidParameter}, false},
    {"gBS->FreePool", {kInvalidParameter}, false},
    {"gSmst->SmmInstallProtocolInterface", {kOutOfResources, kInvalidParameter}, false},
    {"gSmst->SmmUninstallProtocolInterface", {kNotFound, kAccessDenied, kInvalidParameter}, false},
    {"gSmst->SmmRegisterProtocolNotify", {kOutOfResources, kInvalidParameter, kNotFound}, false},
    {"gDS->GetMemorySpaceMap", {kOutOfResources, kInvalidParameter}, false},
    {"SmmBase2->GetSmstLocation", {kInvalidParameter, kUnsupported}, false},
    {"SwDispatch2->Register", {kOutOfResources, kInvalidParameter}, true},
    {"SmmCpu->ReadSaveState", {kNotFound, kInvalidParameter, kUnsupported}, true},
    {"SmmVariable->SmmSetVariable", {kOutOfResources, kDeviceError, kWriteProtected, kSecurityViolation, kInvalidParameter}, true},
    {"Operation->PerformOperation", {kDeviceError, kUnsupported}, true},
};

const ServiceStatuses *StatusesOf(const std::string &Service) {
  for (const ServiceStatuses &S : kStatuses) {
    if (Service == S.Service) {
      return &S;
    }
  }
  return nullptr;
}

bool IsWarning(const FaultRule &Rule) { return !Rule.SucceedWithNull && Rule.Status != kSuccess && !IsError(Rule.Status); }

const StatusRow kRows[] = {
    // Start-up: a failed installation gives EFI_DEVICE_ERROR whatever the
    // core said; the registration's failures give their own status; a
    // constructor's failure is asserted and start-up goes on.
    {EventKind::Load, "gSmst->SmmInstallProtocolInterface", "MovraSmmService", false, Expect::Fixed, kDeviceError},
    {EventKind::Load, "gSmst->SmmLocateProtocol", "SmmSwDispatch2", false, Expect::Injected, 0, BlockAfter::Any, ResultAfter::Any, true},
    {EventKind::Load, "SwDispatch2->Register", nullptr, false, Expect::Injected, 0, BlockAfter::Any, ResultAfter::Any, true},
    {EventKind::Load, "gSmst->SmmLocateProtocol", "ZuldSmmExternalPointerChecker", false, Expect::AsWritten, 0},
    {EventKind::Load, "gBS->LocateProtocol", "SmmAccess2", false, Expect::AsWritten, 0},
    {EventKind::Load, "SmmAccess2->GetCapabilities", nullptr, false, Expect::AsWritten, 0},
    {EventKind::Load, "gSmst->SmmAllocatePool", nullptr, false, Expect::AsWritten, 0},
    {EventKind::Load, "gSmst->SmmAllocatePool", nullptr, true, Expect::AsWritten, 0},
    {EventKind::Load, "gSmst->SmmRegisterProtocolNotify", nullptr, false, Expect::AsWritten, 0},
    // The notifications return EFI_SUCCESS in every case.
    {EventKind::EndOfDxe, nullptr, nullptr, false, Expect::Fixed, kSuccess},
    {EventKind::ReadyToLock, nullptr, nullptr, false, Expect::Fixed, kSuccess},
    // The handler's outcome by path.
    {EventKind::Smi, "gSmst->SmmLocateProtocol", "SmmCpu", false, Expect::Injected, 0, BlockAfter::Untouched},
    {EventKind::Smi, "SmmCpu->ReadSaveState", nullptr, false, Expect::Injected, 0, BlockAfter::Untouched},
    {EventKind::Smi, "gSmst->SmmAllocatePool", nullptr, false, Expect::Injected, 0, BlockAfter::Untouched},
    {EventKind::Smi, "gSmst->SmmAllocatePool", nullptr, true, Expect::Fixed, kOutOfResources, BlockAfter::Untouched},
    {EventKind::Smi, "gSmst->SmmLocateProtocol", "SmmVariable", false, Expect::Fixed, kInvalidParameter, BlockAfter::StatusFailed},
    {EventKind::Smi, "SmmVariable->SmmSetVariable", nullptr, false, Expect::Fixed, kInvalidParameter, BlockAfter::StatusFailed},
    // RequestOperation.
    {EventKind::ServiceCall, "gSmst->SmmLocateProtocol", "MovraSmmOperation", false, Expect::Injected, 0, BlockAfter::Any,
     ResultAfter::Unchanged},
    {EventKind::ServiceCall, "Operation->PerformOperation", nullptr, false, Expect::Fixed, kDeviceError, BlockAfter::Any,
     ResultAfter::MinusOne},
};

const StatusRow *RowFor(const FaultSite &Site) {
  for (const StatusRow &R : kRows) {
    if (R.Kind == Site.Kind && (R.Service == nullptr || Site.Service == R.Service) &&
        (R.Protocol == nullptr || Site.Protocol == R.Protocol) && R.NoBuffer == Site.Rule.SucceedWithNull) {
      return &R;
    }
  }
  return nullptr;
}

std::string EventName(const EventResult &E) {
  return "event " + std::to_string(E.Index) + " (" + EventKindName(E.Kind) + (E.Label.empty() ? "" : ", " + LineText(E.Label)) + ")";
}

// The pool after an event, against what the event's outcome allows.
void CheckPool(const EventResult &E, const EventFacts &F, std::vector<std::string> &Findings) {
  int64_t Blocks = int64_t(F.PoolAfter.Outstanding) - int64_t(F.PoolBefore.Outstanding);
  int64_t Bytes = int64_t(F.PoolAfter.OutstandingBytes) - int64_t(F.PoolBefore.OutstandingBytes);
  int64_t WantBlocks = 0;
  int64_t WantBytes = 0;
  std::string Allows = "nothing new";
  auto Keep = [&](size_t First, size_t Last) {
    for (size_t I = First; I <= Last; ++I) {
      if (F.After.Pointer[I] != 0 && F.After.Pointer[I] != F.Before.Pointer[I] && F.KeptOwned[I]) {
        ++WantBlocks;
        WantBytes += int64_t(F.KeptBytes[I]);
      }
    }
  };
  bool LoadFailed = E.Kind == EventKind::Load && E.Status.has_value() && IsError(*E.Status);
  if (E.Kind == EventKind::Load && !LoadFailed) {
    Allows = "its two SMRAM copies";
    if (!F.After.Known) {
      return;
    }
    Keep(0, 1);
  } else if (E.Kind == EventKind::EndOfDxe) {
    Allows = "its snapshots";
    if (!F.After.Known) {
      return;
    }
    Keep(2, 3);
  }
  // A free the platform refused leaves its buffer where it was.
  int64_t FreesRefused = 0;
  for (const ServiceCall &C : F.Calls) {
    FreesRefused += C.Injected && IsError(C.Status) && C.Service == "gSmst->SmmFreePool" ? 1 : 0;
  }
  if (Blocks == WantBlocks && Bytes == WantBytes) {
    return;
  }
  if (FreesRefused != 0 && Blocks > WantBlocks && Blocks <= WantBlocks + FreesRefused && Bytes > WantBytes) {
    return;
  }
  Findings.push_back(EventName(E) + ": the SMM pool holds " + std::to_string(Bytes) + " bytes in " + std::to_string(Blocks) +
                     " blocks more than before; the event allows " + Allows + " (" + std::to_string(WantBytes) + " bytes in " +
                     std::to_string(WantBlocks) + " blocks)");
}

uint32_t StatusField(const std::vector<uint8_t> &Bytes) {
  uint32_t V = 0;
  if (Bytes.size() >= kStatusOffset + 4) {
    std::memcpy(&V, Bytes.data() + kStatusOffset, 4);
  }
  return V;
}

bool Names(const ServiceCall &C, const FaultSite &S) { return C.Service == S.Service && (S.Protocol.empty() || C.Protocol == S.Protocol); }

// One injected failure of a run, and the run its "as written" refers to:
// the same path without this failure.
struct Injection {
  const FaultSite *Site;
  const RunResult *Without;
};

// The event's status, block and *Result against the row of the failure
// that decides them.
void CheckOutcome(const EventResult &E, const EventFacts &F, size_t I, const Injection &By, std::vector<std::string> &Findings) {
  const FaultSite &Site = *By.Site;
  const EventResult *Without = By.Without != nullptr && I < By.Without->Events.size() ? &By.Without->Events[I] : nullptr;
  if (IsWarning(Site.Rule)) {
    // A warning is a success: the event goes as it did without it.
    if (Without == nullptr) {
      return;
    }
    if (E.Status != Without->Status) {
      Findings.push_back(EventName(E) + ": returned " + (E.Status ? StatusText(*E.Status) : E.Note) + " after a warning; without it " +
                         (Without->Status ? StatusText(*Without->Status) : Without->Note));
    }
    if (E.Block.has_value() && Without->Block.has_value() && E.Block->After != Without->Block->After) {
      Findings.push_back(EventName(E) + ": the block came back otherwise than without the warning");
    }
    if (E.ResultAfter != Without->ResultAfter) {
      Findings.push_back(EventName(E) + ": *Result is " + std::to_string(E.ResultAfter) + " after a warning; without it " +
                         std::to_string(Without->ResultAfter));
    }
    return;
  }
  const StatusRow *Row = RowFor(Site);
  if (Row == nullptr) {
    return;
  }
  std::optional<uint64_t> Want;
  if (Row->How == Expect::AsWritten) {
    if (Without != nullptr) {
      Want = Without->Status;
    }
  } else {
    Want = Row->How == Expect::Injected ? Site.Rule.Status : Row->Status;
  }
  if (Row->KeptWhenUnwithdrawn) {
    for (const ServiceCall &C : F.Calls) {
      if (C.Service == "gSmst->SmmUninstallProtocolInterface" && C.Injected && IsError(C.Status)) {
        Want = kSuccess;
      }
    }
  }
  if (!Want.has_value()) {
    // Nothing to hold the status against.
  } else if (!E.Status.has_value()) {
    Findings.push_back(EventName(E) + ": no status (" + E.Note + "); the failure tables give " + StatusText(*Want));
  } else if (*E.Status != *Want) {
    Findings.push_back(EventName(E) + ": returned " + StatusText(*E.Status) + "; the failure tables give " + StatusText(*Want));
  }
  if (E.Block.has_value() && Row->Block == BlockAfter::Untouched && E.Block->Changed()) {
    Findings.push_back(EventName(E) + ": the caller's block changed on a path that ends before the copy");
  }
  if (E.Block.has_value() && Row->Block == BlockAfter::StatusFailed) {
    std::vector<uint8_t> Expected = E.Block->Before;
    if (Expected.size() >= kStatusOffset + 4) {
      std::memset(Expected.data() + kStatusOffset, 0xFF, 4);
    }
    // A block in the register window is judged by what the module stored there.
    const std::vector<uint8_t> &Came = E.Block->Stored.empty() ? E.Block->After : E.Block->Stored;
    if (Came != Expected) {
      Findings.push_back(EventName(E) + ": the block came back with Status " + Hex(StatusField(Came), 8) +
                         " and other bytes as read expected, Status 0xFFFFFFFF");
    }
  }
  if (Row->Result == ResultAfter::Unchanged && E.ResultAfter != E.ResultBefore) {
    Findings.push_back(EventName(E) + ": *Result was written (" + std::to_string(E.ResultAfter) + ") on a path that leaves it");
  } else if (Row->Result == ResultAfter::MinusOne && E.ResultAfter != -1) {
    Findings.push_back(EventName(E) + ": *Result is " + std::to_string(E.ResultAfter) + ", not -1");
  }
}

// Which failure decides an event: the first, unless the event absorbs it
// (start-up goes on after a constructor's failure, a warning is a success)
// and the second fails in the same event.
const Injection *Deciding(const std::vector<Injection> &All, size_t EventIndex) {
  const Injection *First = nullptr;
  for (const Injection &In : All) {
    if (In.Site->Event != EventIndex) {
      continue;
    }
    if (First == nullptr) {
      First = &In;
      continue;
    }
    const StatusRow *Row = RowFor(*First->Site);
    if (IsWarning(First->Site->Rule) || Row == nullptr || Row->How == Expect::AsWritten) {
      return &In;
    }
  }
  return First;
}

void CheckRun(const RunResult &R, const std::vector<EventFacts> &Facts, const std::vector<Injection> &All, FaultRun &Run) {
  std::vector<std::string> &Findings = Run.Findings;
  std::vector<uint32_t> Matching(All.size(), 0);
  std::vector<bool> Fired(All.size(), false);
  for (size_t I = 0; I < R.Events.size() && I < Facts.size(); ++I) {
    const EventResult &E = R.Events[I];
    const EventFacts &F = Facts[I];
    if (!E.Ran) {
      continue;
    }
    // Every class the judge knows: faults, hangs, call-outs, stray stores
    // and reads, what an unloaded image left, the driver's contract.
    for (const Finding &J : R.Findings) {
      if (J.Event == E.Index) {
        Findings.push_back(EventName(E) + ": " + J.Class + ": " + J.Text);
      }
    }
    for (const std::string &L : E.InjectedLeftovers) {
      Run.Consequences.push_back(EventName(E) + ": " + L);
    }
    for (const ServiceCall &C : F.Calls) {
      // A rule's Nth call is the one it fails; the scenario may fail others.
      for (size_t N = 0; N < All.size(); ++N) {
        const FaultSite &Site = *All[N].Site;
        if (Names(C, Site) && ++Matching[N] == Site.Call) {
          Fired[N] = C.Injected;
          if (Site.Event != E.Index) {
            Findings.push_back("the recorded call came in " + EventName(E) + ", not in event " + std::to_string(Site.Event));
          }
        }
      }
    }
    if (!F.Faulted) {
      CheckPool(E, F, Findings);
    }
    if (E.Kind == EventKind::Smi && E.Block.has_value()) {
      bool Copied = false;
      for (const ServiceCall &C : F.Calls) {
        Copied = Copied || (C.Service == "gSmst->SmmAllocatePool" && !IsError(C.Status) && !(C.Injected && C.Status == kSuccess));
      }
      if (!Copied && E.Block->Changed()) {
        Findings.push_back(EventName(E) + ": the caller's block changed although the handler made no copy of it");
      }
    }
    const Injection *By = Deciding(All, E.Index);
    if (By != nullptr && !F.Faulted) {
      CheckOutcome(E, F, I, *By, Findings);
    }
    if (!All.empty() && All.back().Site->Event == E.Index) {
      Run.Outcome = E.Status.has_value() ? StatusText(*E.Status) : E.Note;
      if (!E.Assertions.empty()) {
        Run.Outcome += ", " + std::to_string(E.Assertions.size()) + (E.Assertions.size() == 1 ? " assertion" : " assertions");
      }
    }
  }
  for (const Finding &J : R.Findings) {
    if (J.Event == 0) {
      Findings.push_back(J.Class + ": " + J.Text);
    }
  }
  for (size_t N = 0; N < All.size(); ++N) {
    if (!Fired[N]) {
      Findings.push_back(std::string(N == 0 ? "the fault" : "the second fault") + " never fired: the run took another path than the recorded one");
    }
  }
  for (const std::string &Note : R.DeviceNotes) {
    if (Note.rfind("pool: ", 0) == 0) {
      Findings.push_back(Note);
    }
  }
  if (All.empty()) {
    Run.Outcome = "as written";
  }
}

// One run with the given failures; Facts and Result describe it after.
bool PlayOnce(const Scenario &S, const ModuleChoice &Module, const std::vector<Injection> &All, FaultRun &Run, RunResult &Result,
              std::vector<EventFacts> &Facts, std::string &Error) {
  Scenario Faulted = S;
  for (const Injection &In : All) {
    Faulted.Platform.Faults.Add(In.Site->Rule);
  }
  Recorder Record;
  RunOptions Options;
  Options.Module = Module;
  Options.Observe = [&Record](Machine &M, size_t Index, bool After) { Record(M, Index, After); };
  if (!RunScenario(Faulted, Options, Result, Error)) {
    return false;
  }
  Facts = std::move(Record.Events);
  if (!All.empty()) {
    Run.Site = *All[0].Site;
  }
  if (All.size() > 1) {
    Run.Second = *All[1].Site;
  }
  CheckRun(Result, Facts, All, Run);
  return true;
}

// The ways to fail one call: each error its service can answer, a warning
// where it can give one, and success with no buffer for an allocation.
void FailuresOf(const FaultSite &Base, uint64_t Answered, std::vector<FaultSite> &Sites) {
  const ServiceStatuses *Known = StatusesOf(Base.Service);
  std::vector<uint64_t> Errors = Known != nullptr ? Known->Errors : std::vector<uint64_t>{kDeviceError};
  for (uint64_t Status : Errors) {
    FaultSite Site = Base;
    Site.Rule.Status = Status;
    Site.Fault = StatusMacroName(Status);
    Sites.push_back(Site);
  }
  // A warning answers a success; a call that did not succeed cannot have one.
  if (Known != nullptr && Known->Warning && Answered == kSuccess) {
    FaultSite Site = Base;
    Site.Rule.Status = kWarnStaleData;
    Site.Fault = StatusMacroName(kWarnStaleData);
    Sites.push_back(Site);
  }
  if (Base.Service == "gSmst->SmmAllocatePool") {
    FaultSite Null = Base;
    Null.Fault = "success, no buffer";
    Null.Rule.Status = kSuccess;
    Null.Rule.SucceedWithNull = true;
    Sites.push_back(Null);
  }
}

// Every call of a run that can be failed, and the ways to fail each; with
// After, only the calls that follow that site's call, the path it opened.
std::vector<FaultSite> SitesOf(const RunResult &R, const std::vector<EventFacts> &Facts, const FaultSite *After, size_t &Calls) {
  std::vector<FaultSite> Sites;
  std::map<std::string, uint32_t> Seen;
  Calls = 0;
  bool Following = After == nullptr;
  uint32_t AfterSeen = 0;
  for (size_t I = 0; I < Facts.size() && I < R.Events.size(); ++I) {
    for (const ServiceCall &C : Facts[I].Calls) {
      std::optional<EFI_GUID> Guid;
      if (ServiceNamesProtocol(C.Service) && !C.Protocol.empty()) {
        Guid = GuidByName(C.Protocol);
      }
      // The gate counts a rule's calls of its service, of its protocol when it names one.
      uint32_t Any = ++Seen[C.Service + "|*"];
      uint32_t Of = Guid ? ++Seen[C.Service + "|" + C.Protocol] : Any;
      if (!Following) {
        Following = Names(C, *After) && ++AfterSeen == After->Call;
        continue;
      }
      if (C.Injected) {
        continue; // the scenario fails it already
      }
      ++Calls;
      FaultSite Base;
      Base.Event = R.Events[I].Index;
      Base.Kind = R.Events[I].Kind;
      Base.Label = R.Events[I].Label;
      Base.Service = C.Service;
      Base.Protocol = Guid ? C.Protocol : "";
      Base.Call = Of;
      Base.Rule = FaultRule{C.Service, Of, kDeviceError, Guid, false};
      FailuresOf(Base, C.Status, Sites);
    }
  }
  return Sites;
}

std::string ModuleText(const RunResult &R) {
  return R.ModuleIsImage ? "image " + R.ModulePath + " (sha256 " + R.ModuleSha256 + ")" : "host build " + R.ModulePath;
}

} // namespace

size_t FaultsReport::Findings() const {
  size_t N = Baseline.Findings.size();
  for (const FaultRun &R : Runs) {
    N += R.Findings.size();
  }
  return N;
}

size_t FaultsReport::Consequences() const {
  size_t N = Baseline.Consequences.size();
  for (const FaultRun &R : Runs) {
    N += R.Consequences.size();
  }
  return N;
}

bool RunFaults(const Scenario &S, const ModuleChoice &Module, FaultsReport &Report, std::string &Error, unsigned Depth,
               const FaultsWatch *Watch) {
  auto Start = std::chrono::steady_clock::now();
  Report = FaultsReport();
  Report.Scenario = S.Name;
  Report.Source = S.Source;
  Report.Depth = Depth < 1 ? 1 : Depth > 2 ? 2 : Depth;
  RunResult Baseline;
  std::vector<EventFacts> Facts;
  if (!PlayOnce(S, Module, {}, Report.Baseline, Baseline, Facts, Error)) {
    return false;
  }
  Report.Module = ModuleText(Baseline);
  std::vector<FaultSite> Sites = SitesOf(Baseline, Facts, nullptr, Report.CallSites);
  Report.FirstFailures = Sites.size();
  auto Stopped = [&] {
    if (Watch == nullptr || Watch->Stop == nullptr || *Watch->Stop == 0) {
      return false;
    }
    Report.StoppedBy = *Watch->Stop == SIGINT ? "SIGINT" : *Watch->Stop == SIGTERM ? "SIGTERM" : "signal " + std::to_string(*Watch->Stop);
    return true;
  };
  auto Told = [&](size_t From) { return Watch == nullptr || !Watch->OnRows || Watch->OnRows(Report, From, Error); };
  if (!Told(0)) {
    return false;
  }
  // At depth 2 the runs a first failure opens are known only once it ran:
  // progress counts first failures.
  Progress Shown(Report.Depth < 2 ? "faults" : "faults, depth 2, first failures");
  for (size_t I = 0; I < Sites.size() && !Stopped(); ++I) {
    const FaultSite &Site = Sites[I];
    const size_t From = Report.Runs.size();
    Shown.Update(I, Sites.size());
    FaultRun Run;
    RunResult First;
    std::vector<EventFacts> FirstFacts;
    if (!PlayOnce(S, Module, {Injection{&Site, &Baseline}}, Run, First, FirstFacts, Error)) {
      return false;
    }
    Report.Runs.push_back(std::move(Run));
    size_t Following = 0;
    std::vector<FaultSite> Seconds;
    if (Report.Depth >= 2) {
      Seconds = SitesOf(First, FirstFacts, &Site, Following);
    }
    Report.SecondCallSites += Following;
    for (const FaultSite &Second : Seconds) {
      // A first failure's group ends whole or not at all in the text; a
      // stop within it ends the group where it is.
      if (Stopped()) {
        break;
      }
      Shown.Update(I, Sites.size());
      FaultRun Pair;
      RunResult Result;
      std::vector<EventFacts> PairFacts;
      if (!PlayOnce(S, Module, {Injection{&Site, &Baseline}, Injection{&Second, &First}}, Pair, Result, PairFacts, Error)) {
        return false;
      }
      Report.Runs.push_back(std::move(Pair));
    }
    if (!Told(From)) {
      return false;
    }
  }
  Shown.Finish();
  Report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return true;
}

namespace {

std::string Pad(std::string Text, size_t Width) {
  if (Text.size() < Width) {
    Text.append(Width - Text.size(), ' ');
  }
  return Text;
}

std::string SiteEvent(const FaultSite &S) { return std::to_string(S.Event) + " " + EventKindName(S.Kind); }

void AddFindings(std::string &Out, const FaultRun &Run) {
  for (const std::string &F : Run.Findings) {
    Out += "      ! " + F + "\n";
  }
  for (const std::string &C : Run.Consequences) {
    Out += "      ~ " + C + "\n";
  }
}

const char *Verdict(const FaultRun &Run) {
  return !Run.Findings.empty() ? "FINDINGS" : !Run.Consequences.empty() ? "clean (~ the injected failures' doing)" : "clean";
}

} // namespace

std::string FaultsTextHead(const FaultsReport &R) {
  std::string Out = "Faults of " + LineText(R.Scenario.empty() ? R.Source : R.Scenario) + " (" + LineText(R.Source) + "), depth " +
                    std::to_string(R.Depth) + "\n  module: " + R.Module + "\n\n";
  Out += "  " + Pad("event", 16) + Pad("service", 38) + Pad("protocol", 30) + Pad("call", 6) + Pad("fault", 24) + "outcome\n";
  Out += "  " + Pad("(none)", 90) + Pad("", 24) + Verdict(R.Baseline) + "\n";
  AddFindings(Out, R.Baseline);
  return Out;
}

std::string FaultsTextRows(const FaultsReport &R, size_t From, size_t To) {
  std::string Out;
  auto Row = [&](const char *Lead, const FaultSite &S, const FaultRun &Run) {
    Out += std::string(Lead) + Pad(SiteEvent(S), 16) + Pad(S.Service, 38) + Pad(S.Protocol.empty() ? "-" : S.Protocol, 30) +
           Pad(std::to_string(S.Call), 6) + Pad(S.Fault, 24) + "-> " + Run.Outcome + "; " + Verdict(Run) + "\n";
    AddFindings(Out, Run);
  };
  // A second failure is listed when it found something or changed its
  // event's status from the first failure's; the rest are counted under it.
  size_t Clean = 0;
  const FaultRun *First = nullptr;
  auto StatusOf = [](const std::string &Outcome) { return Outcome.substr(0, Outcome.find(", ")); };
  auto Flush = [&] {
    if (Clean != 0) {
      Out += "    then " + std::to_string(Clean) + " second failures on the path that follows: clean\n";
      Clean = 0;
    }
  };
  for (size_t I = From; I < To && I < R.Runs.size(); ++I) {
    const FaultRun &Run = R.Runs[I];
    bool Changed =
        Run.Second && First != nullptr && Run.Second->Event == Run.Site->Event && StatusOf(Run.Outcome) != StatusOf(First->Outcome);
    if (!Run.Second) {
      Flush();
      Row("  ", *Run.Site, Run);
      First = &Run;
    } else if (Run.Findings.empty() && Run.Consequences.empty() && !Changed) {
      ++Clean;
    } else {
      Row("    then ", *Run.Second, Run);
    }
  }
  Flush();
  return Out;
}

std::string FaultsTextTail(const FaultsReport &R) {
  size_t Runs[3] = {};
  size_t Found[3] = {};
  size_t Left[3] = {};
  for (const FaultRun &Run : R.Runs) {
    size_t D = Run.Second ? 2 : 1;
    ++Runs[D];
    Found[D] += Run.Findings.size();
    Left[D] += Run.Consequences.size();
  }
  std::string Out;
  char Line[256];
  std::snprintf(Line, sizeof Line, "\nSummary: depth 1: %zu call sites, %zu runs, %zu findings, %zu consequences of the injected failures\n",
                R.CallSites, Runs[1], Found[1] + R.Baseline.Findings.size(), Left[1] + R.Baseline.Consequences.size());
  Out += Line;
  if (R.Depth >= 2) {
    std::snprintf(Line, sizeof Line, "         depth 2: %zu call sites on the paths that follow, %zu runs, %zu findings, %zu consequences\n",
                  R.SecondCallSites, Runs[2], Found[2], Left[2]);
    Out += Line;
  }
  std::snprintf(Line, sizeof Line, "         %zu runs with a fault, %zu findings\n", R.Runs.size(), R.Findings());
  Out += Line;
  if (!R.StoppedBy.empty()) {
    std::snprintf(Line, sizeof Line,
                  "INCOMPLETE: stopped by %s after %zu of %zu first failures; the rows above are the runs that finished\n",
                  R.StoppedBy.c_str(), Runs[1], R.FirstFailures);
    Out += Line;
  }
  return Out;
}

std::string FaultsText(const FaultsReport &R) { return FaultsTextHead(R) + FaultsTextRows(R, 0, R.Runs.size()) + FaultsTextTail(R); }

nlohmann::ordered_json FaultsJson(const FaultsReport &R) {
  auto SiteJson = [](const FaultSite &S) {
    return nlohmann::ordered_json{{"event", S.Event}, {"kind", EventKindName(S.Kind)}, {"label", S.Label}, {"service", S.Service},
                                  {"protocol", S.Protocol}, {"call", S.Call},         {"fault", S.Fault}};
  };
  nlohmann::ordered_json Doc;
  Doc["formatVersion"] = kReportFormatVersion;
  Doc["scenario"] = R.Scenario;
  Doc["source"] = R.Source;
  Doc["module"] = R.Module;
  Doc["depth"] = R.Depth;
  Doc["callSites"] = R.CallSites;
  Doc["secondCallSites"] = R.SecondCallSites;
  Doc["runs"] = R.Runs.size();
  Doc["findings"] = R.Findings();
  Doc["consequences"] = R.Consequences();
  Doc["firstFailures"] = R.FirstFailures;
  Doc["complete"] = R.StoppedBy.empty();
  if (!R.StoppedBy.empty()) {
    Doc["stoppedBy"] = R.StoppedBy;
  }
  Doc["baseline"] = {{"findings", R.Baseline.Findings}, {"consequences", R.Baseline.Consequences}};
  Doc["sites"] = nlohmann::ordered_json::array();
  for (const FaultRun &Run : R.Runs) {
    nlohmann::ordered_json J = SiteJson(*Run.Site);
    if (Run.Second) {
      J["then"] = SiteJson(*Run.Second);
    }
    J["outcome"] = Run.Outcome;
    J["findings"] = Run.Findings;
    J["consequences"] = Run.Consequences;
    Doc["sites"].push_back(J);
  }
  return Doc;
}

} // namespace emu::tool
