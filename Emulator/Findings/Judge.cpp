#include "Findings/Judge.h"

#include "Findings/Acceptance.h"
#include "Findings/Contract.h"
#include "Findings/ReadFindings.h"

#include <cstdio>
#include <map>

namespace emu::tool {
namespace {

// Past this many of one class in one event, the rest are counted in one line.
constexpr size_t kShownPerClass = 32;

std::string Bytes(unsigned Width) { return std::to_string(Width) + (Width == 1 ? " byte" : " bytes"); }

const char *ReadClass(ReadFindingKind Kind) {
  switch (Kind) {
  case ReadFindingKind::DoubleFetch: return "double-fetch";
  case ReadFindingKind::BeforeAccepted: return "read-before-acceptance";
  case ReadFindingKind::NeverHandedOver: break;
  }
  return "stray-read";
}

bool IsBootService(const std::string &Service) { return Service.rfind("gBS->", 0) == 0 || Service.rfind("gDS->", 0) == 0; }

bool ReadyToLockBefore(const RunResult &R, size_t I) {
  for (size_t N = 0; N < I; ++N) {
    if (R.Events[N].Kind == EventKind::ReadyToLock && R.Events[N].Ran) {
      return true;
    }
  }
  return false;
}

// Adds F, or past the class's share of the event a count of the rest.
class Collector {
public:
  explicit Collector(size_t Event) : mEvent(Event) {}
  Finding *Add(const std::string &Class, std::string Text) {
    size_t &Seen = mSeen[Class];
    if (++Seen > kShownPerClass) {
      return nullptr;
    }
    mOut.push_back(Finding{Class, mEvent, std::move(Text), std::nullopt, 0, std::nullopt});
    return &mOut.back();
  }
  std::vector<Finding> Take() {
    for (const auto &[Class, Seen] : mSeen) {
      if (Seen > kShownPerClass) {
        mOut.push_back(Finding{Class, mEvent, std::to_string(Seen - kShownPerClass) + " more of this class in the event", std::nullopt, 0,
                               std::nullopt});
      }
    }
    return std::move(mOut);
  }

private:
  size_t mEvent;
  std::map<std::string, size_t> mSeen;
  std::vector<Finding> mOut;
};

} // namespace

std::string FindingLine(const Finding &F) {
  return (F.Event == 0 ? std::string() : "event " + std::to_string(F.Event) + ": ") + F.Class + ": " + F.Text;
}

std::vector<Finding> JudgeEvent(const Scenario &S, const RunResult &R, size_t I) {
  const EventResult &E = R.Events[I];
  Collector Out(E.Index);
  const char *Where = E.Kind == EventKind::Smi ? "outside SMRAM and its request block" : "outside SMRAM";
  for (const WriteResult &W : E.Findings) {
    if (Finding *F = Out.Add("stray-store", "the module wrote " + Hex(W.Value, int(2 * W.Width)) + " (" + Bytes(W.Width) + ") at " +
                                                 Hex(W.Address, 8) + ", " + Where)) {
      F->Address = W.Address;
      F->Length = W.Width;
      F->Value = W.Value;
    }
  }
  if (E.WritesDropped != 0) {
    Out.Add("log-overflow", std::to_string(E.WritesDropped) + " writes past the log's bound, not examined");
  }
  if (E.ReadsDropped != 0) {
    Out.Add("log-overflow", std::to_string(E.ReadsDropped) + " reads past the log's bound, not examined");
  }
  for (const ReadFinding &Read : E.ReadFindings) {
    if (Finding *F = Out.Add(ReadClass(Read.Kind), ReadFindingText(Read))) {
      F->Address = Read.Address;
      F->Length = Read.Length;
    }
  }
  if (!E.Hang.empty()) {
    Out.Add("hang", E.Hang);
  } else if (E.Faulted) {
    Out.Add("module-fault", E.Note);
  }
  if (E.OverBudget && R.SmiBudgetNs.has_value()) {
    Out.Add("slow-smi", "took " + DurationText(E.DurationNs) + " on the virtual clock, past the budget of " + DurationText(*R.SmiBudgetNs));
  }
  for (const std::string &P : E.PoolProblems) {
    Out.Add("pool-corruption", P);
  }
  for (const std::string &L : E.Leftovers) {
    Out.Add("unloaded-image", L);
  }
  const bool AtRunTime = E.Kind == EventKind::Smi || E.Kind == EventKind::ServiceCall;
  const bool Locked = ReadyToLockBefore(R, I);
  for (const CallResult &C : E.Calls) {
    if (!IsBootService(C.Service)) {
      continue;
    }
    if (AtRunTime) {
      Out.Add("call-out", "boot service " + C.Service + " called in SMM at run time");
    } else if (Locked && E.Kind != EventKind::EndOfDxe) {
      Out.Add("call-out", "boot service " + C.Service + " called after ready-to-lock");
    }
  }
  std::vector<Finding> Found = Out.Take();
  for (Finding &F : AcceptanceEvent(S, R, I)) {
    Found.push_back(std::move(F));
  }
  for (Finding &F : ContractEvent(S, R, I)) {
    Found.push_back(std::move(F));
  }
  return Found;
}

std::vector<Finding> JudgeEnd(const Scenario &S, const RunResult &R) { return ContractEnd(S, R); }

std::vector<Finding> JudgeRun(const Scenario &S, const RunResult &R) {
  std::vector<Finding> All;
  for (size_t I = 0; I < R.Events.size(); ++I) {
    for (Finding &F : JudgeEvent(S, R, I)) {
      All.push_back(std::move(F));
    }
  }
  for (Finding &F : JudgeEnd(S, R)) {
    All.push_back(std::move(F));
  }
  return All;
}

} // namespace emu::tool
