#include "Faults.h"

#include "EventWatch.h"
#include "Progress.h"
#include "Reports.h"
#include "Runner.h"
#include "StatusNames.h"

#include <chrono>
#include <cstring>
#include <map>

namespace emu::tool {
namespace {

constexpr uint64_t kBlockSize = 36;
// Status is a 32-bit field, so it takes bytes 20 to 23 of the 36-byte block.
constexpr size_t kStatusOffset = 20;

// The module's long-lived SMM pool buffers: the pool library's and the
// validation library's SMRAM copies (kept from load), the End-of-DXE
// snapshots (never freed).
constexpr const char *kKept[] = {"mSmramRanges", "mSmmMemLibInternalSmramRanges", "mSmmMemLibGcdMemSpace",
                                 "mSmmMemLibMemoryAttributesTable"};
// The order of kKept matters: CheckPool takes entries 0 and 1 as what a load may keep and entries
// 2 and 3 as what End-of-DXE may keep. A name added to the array needs those index ranges looked
// at again.
constexpr size_t kKeptCount = sizeof kKept / sizeof kKept[0];

struct Kept {
  uint64_t Pointer[kKeptCount] = {};
  // False as soon as one symbol is not found; CheckPool then gives no verdict on the events that
  // may keep buffers, since it cannot tell which blocks are theirs.
  bool Known = false; // the module names them all
};

// Before and after views of one event. The difference of the two pool counts shows what the event
// left allocated, and the difference of the two pointer sets shows which of those blocks are meant
// to stay.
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
      // Goes on after a missing symbol, so that the pointers which can be read are still filled
      // in; the missing one stays 0.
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

  // Called twice for an event, before and after it. Watch and FaultBefore carry state from the
  // first call to the second, so calls for two events must not interleave.
  void operator()(Machine &M, size_t Index, bool After) {
    if (Events.size() <= Index) {
      Events.resize(Index + 1);
    }
    // Taken only after the resize above, which can move the elements and would leave an earlier
    // reference dangling.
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
      // A negative size means that the pool holds no block at that address. A null pointer is
      // given the same answer without asking the pool, so neither counts as a kept buffer.
      int64_t Size = F.After.Pointer[I] != 0 ? M.Smm().SmmPool().BlockSize(F.After.Pointer[I]) : -1;
      F.KeptOwned[I] = Size >= 0;
      F.KeptBytes[I] = Size >= 0 ? uint64_t(Size) : 0;
    }
    // The machine's fault stays set once it is raised, so only the event in which it first appears
    // is blamed; later events are not charged with it again.
    F.Faulted = !FaultBefore && M.ModuleFault().has_value();
    F.FaultText = F.Faulted ? *M.ModuleFault() : "";
  }
};

// What the failure tables give for one failed service in one kind of event.
// Injected: the failed call's status comes back; Fixed: the row's status;
// AsWritten: start-up goes on, so the status of the run without the fault.
enum class Expect { Injected, Fixed, AsWritten };
// Untouched demands that the block's bytes are the same before and after the event; StatusFailed
// demands that Status alone became 0xFFFFFFFF; Any checks nothing.
enum class BlockAfter { Any, Untouched, StatusFailed };
// The same idea for the service call's *Result: Unchanged compares it with its value before the
// call, MinusOne wants exactly -1.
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
};

constexpr uint64_t kSuccess = 0;
constexpr uint64_t kInvalidParameter = 0x8000000000000002ull;
constexpr uint64_t kOutOfResources = 0x8000000000000009ull;
constexpr uint64_t kDeviceError = 0x8000000000000007ull;
constexpr uint64_t kNotFound = 0x800000000000000Eull;

const StatusRow kRows[] = {
    // Start-up: a failed installation gives EFI_DEVICE_ERROR whatever the
    // core said; the registration's failures give their own status; a
    // constructor's failure is asserted and start-up goes on.
    {EventKind::Load, "gSmst->SmmInstallProtocolInterface", "MovraSmmService", false, Expect::Fixed, kDeviceError},
    {EventKind::Load, "gSmst->SmmLocateProtocol", "SmmSwDispatch2", false, Expect::Injected, 0},
    {EventKind::Load, "SwDispatch2->Register", nullptr, false, Expect::Injected, 0},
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

// The first matching row wins, and a null Service or Protocol in a row matches anything. NoBuffer
// separates two outcomes of the same call: an SMI allocation that fails with EFI_INVALID_PARAMETER
// must hand that status back, while one that succeeds without a buffer must give
// EFI_OUT_OF_RESOURCES. Without a row, CheckOutcome holds the event to nothing.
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
  return "event " + std::to_string(E.Index) + " (" + EventKindName(E.Kind) + (E.Label.empty() ? "" : ", " + E.Label) + ")";
}

// rfind with position 0 tests for a prefix only. The DXE services count as boot services here,
// since they too are out of reach once the system runs.
bool IsBootService(const std::string &Service) { return Service.rfind("gBS->", 0) == 0 || Service.rfind("gDS->", 0) == 0; }

// The pool after an event, against what the event's outcome allows.
void CheckPool(const EventResult &E, const EventFacts &F, const FaultSite *Site, std::vector<std::string> &Findings) {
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
  bool FreeRefused = Site != nullptr && Site->Event == E.Index && Site->Service == "gSmst->SmmFreePool";
  if (Blocks == WantBlocks && Bytes == WantBytes) {
    return;
  }
  if (FreeRefused && Blocks == WantBlocks + 1 && Bytes > WantBytes) {
    return;
  }
  Findings.push_back(EventName(E) + ": the SMM pool holds " + std::to_string(Bytes) + " bytes in " + std::to_string(Blocks) +
                     " blocks more than before; the event allows " + Allows + " (" + std::to_string(WantBytes) + " bytes in " +
                     std::to_string(WantBlocks) + " blocks)");
}

// The end shown is the last byte written, not the one after it: 4 bytes at 0x1000 end at 0x1003.
// Length must be at least 1.
std::string RangeText(const WriteRange &W) { return Hex(W.Address) + "-" + Hex(W.Address + W.Length - 1); }

// Copies the field out with memcpy, which needs no alignment of the byte buffer. A block shorter
// than 24 bytes has no complete Status and gives 0.
uint32_t StatusField(const std::vector<uint8_t> &Bytes) {
  uint32_t V = 0;
  if (Bytes.size() >= kStatusOffset + 4) {
    std::memcpy(&V, Bytes.data() + kStatusOffset, 4);
  }
  return V;
}

void CheckRun(const RunResult &R, const std::vector<EventFacts> &Facts, const FaultSite *Site, const RunResult *AsWritten, FaultRun &Run) {
  std::vector<std::string> &Findings = Run.Findings;
  bool AfterReadyToLock = false;
  bool Fired = Site == nullptr;
  uint32_t Matching = 0;
  for (size_t I = 0; I < R.Events.size() && I < Facts.size(); ++I) {
    const EventResult &E = R.Events[I];
    const EventFacts &F = Facts[I];
    const bool Faulted = Site != nullptr && Site->Event == E.Index;
    if (!E.Ran) {
      continue;
    }
    if (F.Faulted) {
      Findings.push_back(EventName(E) + ": " + F.FaultText);
    }
    for (const ServiceCall &C : F.Calls) {
      // The rule's Nth call is the one it fails; the scenario may fail others.
      if (Site != nullptr && C.Service == Site->Service && (Site->Protocol.empty() || C.Protocol == Site->Protocol) &&
          ++Matching == Site->Call) {
        Fired = C.Injected;
        if (!Faulted) {
          Findings.push_back("the recorded call came in " + EventName(E) + ", not in event " + std::to_string(Site->Event));
        }
      }
      if (IsBootService(C.Service) && (E.Kind == EventKind::Smi || E.Kind == EventKind::ServiceCall)) {
        Findings.push_back(EventName(E) + ": boot service " + C.Service + " called in SMM at run time");
      } else if (IsBootService(C.Service) && AfterReadyToLock && E.Kind != EventKind::EndOfDxe) {
        Findings.push_back(EventName(E) + ": boot service " + C.Service + " called after ready-to-lock");
      }
    }
    if (!F.Faulted) {
      CheckPool(E, F, Site, Findings);
    }
    // Outside SMRAM the module may write only the request block.
    uint64_t Ebx = E.Rbx & 0xFFFFFFFFull;
    for (const WriteRange &W : F.Writes) {
      if (E.Kind != EventKind::Smi || Ebx == 0 || !WithinRange(W.Address, W.Length, Ebx, kBlockSize)) {
        Findings.push_back(EventName(E) + ": the module wrote " + RangeText(W) + ", outside SMRAM and outside the request block");
      }
    }
    if (E.Kind == EventKind::Smi && E.Block.has_value()) {
      bool Copied = false;
      for (const ServiceCall &C : F.Calls) {
        Copied = Copied || (C.Service == "gSmst->SmmAllocatePool" && !C.Injected && C.Status == 0);
      }
      if (!Copied && E.Block->Changed()) {
        Findings.push_back(EventName(E) + ": the caller's block changed although the handler made no copy of it");
      }
    }
    if (Faulted && !F.Faulted) {
      const StatusRow *Row = RowFor(*Site);
      if (Row != nullptr) {
        std::optional<uint64_t> Want = Row->How == Expect::Injected ? Site->Rule.Status : Row->Status;
        if (Row->How == Expect::AsWritten) {
          Want = AsWritten != nullptr && I < AsWritten->Events.size() ? AsWritten->Events[I].Status : std::nullopt;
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
          if (E.Block->After != Expected) {
            Findings.push_back(EventName(E) + ": the block came back with Status " + Hex(StatusField(E.Block->After), 8) +
                               " and other bytes as read expected, Status 0xFFFFFFFF");
          }
        }
        if (Row->Result == ResultAfter::Unchanged && E.ResultAfter != E.ResultBefore) {
          Findings.push_back(EventName(E) + ": *Result was written (" + std::to_string(E.ResultAfter) + ") on a path that leaves it");
        } else if (Row->Result == ResultAfter::MinusOne && E.ResultAfter != -1) {
          Findings.push_back(EventName(E) + ": *Result is " + std::to_string(E.ResultAfter) + ", not -1");
        }
      }
      Run.Outcome = E.Status.has_value() ? StatusText(*E.Status) : E.Note;
      if (!E.Assertions.empty()) {
        Run.Outcome += ", " + std::to_string(E.Assertions.size()) + (E.Assertions.size() == 1 ? " assertion" : " assertions");
      }
    }
    if (E.Kind == EventKind::ReadyToLock) {
      AfterReadyToLock = true;
    }
  }
  if (!Fired) {
    Findings.push_back("the fault never fired: the run took another path than the recorded one");
  }
  for (const std::string &Note : R.DeviceNotes) {
    if (Note.rfind("pool: ", 0) == 0) {
      Findings.push_back(Note);
    }
  }
  if (Site == nullptr) {
    Run.Outcome = "as written";
  }
}

bool PlayOnce(const Scenario &S, const ModuleChoice &Module, const FaultSite *Site, const RunResult *AsWritten, FaultRun &Run,
              RunResult &Result, std::vector<EventFacts> &Facts, std::string &Error) {
  Scenario Faulted = S;
  if (Site != nullptr) {
    Faulted.Platform.Faults.Add(Site->Rule);
  }
  Recorder Record;
  RunOptions Options;
  Options.Module = Module;
  Options.Observe = [&Record](Machine &M, size_t Index, bool After) { Record(M, Index, After); };
  if (!RunScenario(Faulted, Options, Result, Error)) {
    return false;
  }
  Facts = std::move(Record.Events);
  Run.Site = Site == nullptr ? std::nullopt : std::optional<FaultSite>(*Site);
  CheckRun(Result, Facts, Site, AsWritten, Run);
  return true;
}

// Every call of the scenario as written, and the ways to fail each.
std::vector<FaultSite> SitesOf(const RunResult &R, const std::vector<EventFacts> &Facts, size_t &Calls) {
  std::vector<FaultSite> Sites;
  std::map<std::string, uint32_t> Seen;
  Calls = 0;
  for (size_t I = 0; I < Facts.size() && I < R.Events.size(); ++I) {
    for (const ServiceCall &C : Facts[I].Calls) {
      std::optional<EFI_GUID> Guid;
      if (ServiceNamesProtocol(C.Service) && !C.Protocol.empty()) {
        Guid = GuidByName(C.Protocol);
      }
      // The gate counts a rule's calls of its service, of its protocol when it names one.
      uint32_t Any = ++Seen[C.Service + "|*"];
      uint32_t Of = Guid ? ++Seen[C.Service + "|" + C.Protocol] : Any;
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
      FaultSite Error = Base;
      Error.Fault = "EFI_DEVICE_ERROR";
      Sites.push_back(Error);
      if (C.Service == "gSmst->SmmLocateProtocol" || C.Service == "gBS->LocateProtocol") {
        FaultSite Missing = Base;
        Missing.Fault = "EFI_NOT_FOUND";
        Missing.Rule.Status = kNotFound;
        Sites.push_back(Missing);
      }
      if (C.Service == "gSmst->SmmAllocatePool") {
        FaultSite Null = Base;
        Null.Fault = "success, no buffer";
        Null.Rule.Status = kSuccess;
        Null.Rule.SucceedWithNull = true;
        Sites.push_back(Null);
      }
    }
  }
  return Sites;
}

std::string ModuleText(const RunResult &R) {
  return R.ModuleIsImage ? "image " + R.ModulePath + " (sha256 " + R.ModuleSha256 + ")" : "host build " + R.ModulePath;
}

} // namespace

// Includes the run without added failures, so a scenario that already breaks a rule by itself is
// not reported as clean.
size_t FaultsReport::Findings() const {
  size_t N = Baseline.Findings.size();
  for (const FaultRun &R : Runs) {
    N += R.Findings.size();
  }
  return N;
}

bool RunFaults(const Scenario &S, const ModuleChoice &Module, FaultsReport &Report, std::string &Error) {
  auto Start = std::chrono::steady_clock::now();
  Report = FaultsReport();
  Report.Scenario = S.Name;
  Report.Source = S.Source;
  RunResult Result;
  std::vector<EventFacts> Facts;
  if (!PlayOnce(S, Module, nullptr, nullptr, Report.Baseline, Result, Facts, Error)) {
    return false;
  }
  Report.Module = ModuleText(Result);
  std::vector<FaultSite> Sites = SitesOf(Result, Facts, Report.CallSites);
  const RunResult AsWritten = Result;
  Progress Shown("faults");
  for (size_t I = 0; I < Sites.size(); ++I) {
    Shown.Update(I, Sites.size());
    FaultRun Run;
    if (!PlayOnce(S, Module, &Sites[I], &AsWritten, Run, Result, Facts, Error)) {
      return false;
    }
    Report.Runs.push_back(std::move(Run));
  }
  Shown.Finish();
  Report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return true;
}

namespace {

// Text that is already as wide as the column is returned whole and not cut, so a long name pushes
// the rest of its row to the right.
std::string Pad(std::string Text, size_t Width) {
  if (Text.size() < Width) {
    Text.append(Width - Text.size(), ' ');
  }
  return Text;
}

std::string SiteEvent(const FaultSite &S) { return std::to_string(S.Event) + " " + EventKindName(S.Kind); }

} // namespace

std::string FaultsText(const FaultsReport &R) {
  std::string Out = "Faults of " + (R.Scenario.empty() ? R.Source : R.Scenario) + " (" + R.Source + ")\n  module: " + R.Module + "\n\n";
  Out += "  " + Pad("event", 16) + Pad("service", 36) + Pad("protocol", 30) + Pad("call", 6) + Pad("fault", 20) + "outcome\n";
  auto Findings = [&Out](const FaultRun &Run) {
    for (const std::string &F : Run.Findings) {
      Out += "      ! " + F + "\n";
    }
  };
  Out += "  " + Pad("(none)", 88) + Pad("", 20) + (R.Baseline.Findings.empty() ? "clean" : "FINDINGS") + "\n";
  Findings(R.Baseline);
  for (const FaultRun &Run : R.Runs) {
    const FaultSite &S = *Run.Site;
    Out += "  " + Pad(SiteEvent(S), 16) + Pad(S.Service, 36) + Pad(S.Protocol.empty() ? "-" : S.Protocol, 30) +
           Pad(std::to_string(S.Call), 6) + Pad(S.Fault, 20) + "-> " + Run.Outcome + (Run.Findings.empty() ? "; clean" : "; FINDINGS") +
           "\n";
    Findings(Run);
  }
  char Line[200];
  std::snprintf(Line, sizeof Line, "\nSummary: %zu call sites, %zu runs with a fault, %zu findings, %.2f s\n", R.CallSites, R.Runs.size(),
                R.Findings(), R.Seconds);
  Out += Line;
  return Out;
}

nlohmann::ordered_json FaultsJson(const FaultsReport &R) {
  nlohmann::ordered_json Doc;
  Doc["formatVersion"] = kReportFormatVersion;
  Doc["scenario"] = R.Scenario;
  Doc["source"] = R.Source;
  Doc["module"] = R.Module;
  Doc["callSites"] = R.CallSites;
  Doc["runs"] = R.Runs.size();
  Doc["findings"] = R.Findings();
  Doc["seconds"] = R.Seconds;
  Doc["baseline"] = {{"findings", R.Baseline.Findings}};
  Doc["sites"] = nlohmann::ordered_json::array();
  for (const FaultRun &Run : R.Runs) {
    const FaultSite &S = *Run.Site;
    Doc["sites"].push_back({{"event", S.Event},
                            {"kind", EventKindName(S.Kind)},
                            {"label", S.Label},
                            {"service", S.Service},
                            {"protocol", S.Protocol},
                            {"call", S.Call},
                            {"fault", S.Fault},
                            {"outcome", Run.Outcome},
                            {"findings", Run.Findings}});
  }
  return Doc;
}

} // namespace emu::tool
