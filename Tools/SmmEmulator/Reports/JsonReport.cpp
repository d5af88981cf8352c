#include "Reports/Reports.h"

#include "Findings/ReadFindings.h"
#include "Core/StatusNames.h"

#include <cstring>
#include <dlfcn.h>

namespace emu::tool {

using nlohmann::ordered_json;

namespace {

ordered_json StatusJson(uint64_t Status) {
  return ordered_json{{"name", StatusText(Status)}, {"macro", StatusMacroName(Status)}, {"value", Hex(Status)}, {"error", IsError(Status)}};
}

ordered_json FieldsJson(const std::vector<uint8_t> &Bytes, size_t Length) {
  ordered_json Fields = ordered_json::object();
  for (const BlockField &F : BlockFields(Length)) {
    if (F.Interpreted && F.Offset + 4 <= Bytes.size()) {
      uint32_t V = uint32_t(Bytes[F.Offset]) | uint32_t(Bytes[F.Offset + 1]) << 8 | uint32_t(Bytes[F.Offset + 2]) << 16 |
                   uint32_t(Bytes[F.Offset + 3]) << 24;
      Fields[F.Key] = Hex(V, 8);
    } else {
      Fields[F.Key] = HexBytes(Bytes, F.Offset, F.Size);
    }
  }
  return Fields;
}

ordered_json BlockJson(const BlockSnapshot &B) {
  size_t Length = std::max(B.Before.size(), B.After.size());
  ordered_json Changed = ordered_json::array();
  for (const BlockField &F : BlockFields(Length)) {
    if (B.FieldChanged(F)) {
      Changed.push_back(F.Key);
    }
  }
  return ordered_json{{"address", Hex(B.Address, 8)},
                      {"placed", B.Placed},
                      {"verdict", B.Verdict()},
                      {"written", B.Written},
                      {"untouched", !B.Changed() && !B.Written},
                      {"before", {{"bytes", HexBytes(B.Before, 0, B.Before.size())}, {"fields", FieldsJson(B.Before, Length)}}},
                      {"after", {{"bytes", HexBytes(B.After, 0, B.After.size())}, {"fields", FieldsJson(B.After, Length)}}},
                      {"changed", Changed}};
}

ordered_json WritesJson(const std::vector<WriteResult> &Writes) {
  ordered_json All = ordered_json::array();
  for (const WriteResult &W : Writes) {
    All.push_back({{"address", Hex(W.Address, 8)}, {"width", W.Width}, {"value", Hex(W.Value, int(2 * W.Width))}});
  }
  return All;
}

// What a value the module read is (asked as the report is written, so
// that the player and the fuzz targets never pay for it), when it is an address in one of the
// process's loaded objects (a table's function pointer on the host); empty
// for an emulated address or a plain number.
std::string HostObjectAt(uint64_t Value, unsigned Width) {
  Dl_info Info{};
  if (Width != 8 || dladdr(reinterpret_cast<void *>(Value), &Info) == 0 || Info.dli_fname == nullptr) {
    return "";
  }
  const char *Base = std::strrchr(Info.dli_fname, '/');
  return std::string("code or data of ") + (Base != nullptr ? Base + 1 : Info.dli_fname);
}

ordered_json ReadsJson(const EventResult &E) {
  ordered_json All = ordered_json::array();
  for (size_t I = 0; I < E.Reads.size(); ++I) {
    const ReadResult &R = E.Reads[I];
    const std::string Host = HostObjectAt(R.Value, R.Width);
    // A host address is named by what it is: its number differs run to run.
    ordered_json J = {{"address", Hex(R.Address, 8)}, {"width", R.Width}};
    if (Host.empty()) {
      J["value"] = Hex(R.Value, int(2 * R.Width));
    } else {
      J["value"] = nullptr;
      J["hostPointer"] = Host;
    }
    J["callsBefore"] = R.Calls;
    All.push_back(std::move(J));
  }
  return All;
}

const char *ReadFindingKey(ReadFindingKind Kind) {
  switch (Kind) {
  case ReadFindingKind::DoubleFetch: return "double fetch";
  case ReadFindingKind::BeforeAccepted: return "read before accepted";
  case ReadFindingKind::NeverHandedOver: break;
  }
  return "never handed over";
}

ordered_json ReadFindingJson(const ReadFinding &F) {
  ordered_json J = {{"kind", ReadFindingKey(F.Kind)}, {"address", Hex(F.Address, 8)}, {"length", F.Length}};
  if (F.Kind == ReadFindingKind::DoubleFetch) {
    J["times"] = F.Times;
  }
  J["text"] = ReadFindingText(F);
  return J;
}

ordered_json CallsJson(const std::vector<CallResult> &Calls) {
  ordered_json All = ordered_json::array();
  for (const CallResult &C : Calls) {
    All.push_back({{"service", C.Service},
                   {"protocol", C.Protocol.empty() ? ordered_json(nullptr) : ordered_json(C.Protocol)},
                   {"status", StatusJson(C.Status)},
                   {"injected", C.Injected}});
  }
  return All;
}

} // namespace

ordered_json FindingsJson(const std::vector<Finding> &Findings) {
  ordered_json All = ordered_json::array();
  for (const Finding &F : Findings) {
    ordered_json J = {{"class", F.Class}, {"event", F.Event}, {"text", F.Text}};
    if (F.Address.has_value()) {
      J["address"] = Hex(*F.Address, 8);
      J["length"] = F.Length;
    }
    if (F.Value.has_value()) {
      J["value"] = Hex(*F.Value, int(2 * F.Length));
    }
    All.push_back(J);
  }
  return All;
}

ordered_json JsonReport(const RunResult &R) {
  ordered_json Doc;
  Doc["formatVersion"] = kReportFormatVersion;
  Doc["scenario"] = {{"name", R.Name}, {"source", R.Source}, {"description", R.Description}};
  Doc["module"] = {{"kind", R.ModuleIsImage ? "image" : "host build"}, {"path", R.ModulePath}};
  if (R.ModuleIsImage) {
    Doc["module"]["sha256"] = R.ModuleSha256;
  }
  Doc["module"]["stores"] = R.StoreLog;
  Doc["module"]["dirtyPages"] = R.DirtyPages;
  Doc["console"] = {{"baud", R.Baud}, {"messageLevel", Hex(R.MessageLevel, 8)}};

  ordered_json Events = ordered_json::array();
  for (const EventResult &E : R.Events) {
    ordered_json J;
    J["index"] = E.Index;
    J["event"] = EventKindName(E.Kind);
    J["label"] = E.Label;
    J["pointer"] = E.Pointer;
    J["ran"] = E.Ran;
    if (!E.Note.empty()) {
      J["note"] = E.Note;
    }
    J["status"] = E.Status.has_value() ? StatusJson(*E.Status) : ordered_json(nullptr);
    if (E.Kind == EventKind::Load) {
      ordered_json Constructors = ordered_json::array();
      for (const ConstructorResult &C : E.Constructors) {
        Constructors.push_back({{"function", C.Function}, {"status", StatusJson(C.Status)}});
      }
      J["constructors"] = Constructors;
    }
    if (E.Kind == EventKind::Smi) {
      J["smi"] = {{"value", Hex(E.Value, 2)}, {"cpu", E.Cpu}, {"rbx", Hex(E.Rbx, 16)}, {"handled", E.Handled}};
      if (E.ExecutingCpu) {
        J["smi"]["executingCpu"] = *E.ExecutingCpu;
      }
      J["block"] = E.Block.has_value() ? BlockJson(*E.Block) : ordered_json(nullptr);
    }
    if (E.Kind == EventKind::BufferCheck) {
      J["check"] = {{"address", Hex(E.Address, 16)}, {"length", Hex(E.Length, 16)},
                    {"accepted", E.CheckAccepted.has_value() ? ordered_json(*E.CheckAccepted) : ordered_json(nullptr)},
                    {"rulesAccept", E.Model.has_value() ? ordered_json(E.Model->Accepted) : ordered_json(nullptr)}};
    }
    if (E.Kind == EventKind::ServiceCall) {
      J["call"] = {{"thisNull", E.NullThis}, {"resultNull", E.NullResult}, {"protocolFound", E.ProtocolFound}};
      if (!E.NullResult && E.ProtocolFound) {
        J["call"]["resultBefore"] = E.ResultBefore;
        J["call"]["resultAfter"] = E.ResultAfter;
      }
    }
    J["console"] = E.Console;
    J["assertions"] = E.Assertions;
    J["writes"] = WritesJson(E.Writes);
    J["writesDropped"] = E.WritesDropped;
    J["findings"] = WritesJson(E.Findings);
    J["reads"] = ReadsJson(E);
    J["readsDropped"] = E.ReadsDropped;
    J["readFindings"] = ordered_json::array();
    for (const ReadFinding &F : E.ReadFindings) {
      J["readFindings"].push_back(ReadFindingJson(F));
    }
    J["calls"] = CallsJson(E.Calls);
    J["durationNs"] = E.DurationNs;
    if (E.Kind == EventKind::Smi && R.SmiBudgetNs.has_value()) {
      J["overBudget"] = E.OverBudget;
    }
    // Only where a failed load left something, so that other reports stay as they were.
    if (!E.Leftovers.empty() || !E.InjectedLeftovers.empty()) {
      J["unloadedImage"] = {{"module", E.Leftovers}, {"injected", E.InjectedLeftovers}};
    }
    Events.push_back(J);
  }
  Doc["events"] = Events;

  ordered_json Variables = ordered_json::array();
  for (const VariableResult &V : R.Variables) {
    ordered_json J = {{"name", V.Name}, {"guid", V.Guid}, {"attributes", Hex(V.Attributes)}, {"data", HexBytes(V.Data, 0, V.Data.size())}};
    if (V.Data.size() == 4) {
      uint32_t Value = uint32_t(V.Data[0]) | uint32_t(V.Data[1]) << 8 | uint32_t(V.Data[2]) << 16 | uint32_t(V.Data[3]) << 24;
      J["value"] = Hex(Value, 8);
    }
    Variables.push_back(J);
  }
  Doc["variables"] = Variables;

  ordered_json Uarts = ordered_json::array();
  for (const UartResult &U : R.Uarts) {
    ordered_json J = {{"base", Hex(U.Base, 3)},         {"state", U.State},
                      {"programmed", U.Current},        {"keptPowerOnSettings", U.KeptPowerOn},
                      {"lineSettings", U.LineSettings}, {"text", U.Text},
                      {"lines", SplitLines(U.Text)},    {"lostBytes", U.LostBytes},
                      {"droppedBytes", U.DroppedBytes}, {"notSentBytes", U.NotSentBytes}};
    // Only where there is something to say, so that ordinary reports stay as they were.
    if (U.MaskedBytes != 0) {
      J["maskedBytes"] = U.MaskedBytes;
    }
    if (!U.Notes.empty()) {
      J["notes"] = U.Notes;
    }
    Uarts.push_back(J);
  }
  Doc["uarts"] = Uarts;
  Doc["transcriptsDiffer"] = R.TranscriptsDiffer;
  Doc["assertions"] = R.Assertions;
  Doc["deviceNotes"] = R.DeviceNotes;
  Doc["writesExact"] = R.WritesExact;
  Doc["findings"] = FindingsJson(R.Findings);
  Doc["readsWatched"] = R.ReadsWatched;
  Doc["smiBudgetNs"] = R.SmiBudgetNs.has_value() ? ordered_json(*R.SmiBudgetNs) : ordered_json(nullptr);
  const EventResult *Longest = nullptr;
  for (const EventResult &E : R.Events) {
    if (E.Kind == EventKind::Smi && E.Ran && (Longest == nullptr || E.DurationNs > Longest->DurationNs)) {
      Longest = &E;
    }
  }

  size_t Smis = 0;
  size_t Refused = 0;
  size_t Rewritten = 0;
  size_t Faulted = 0;
  ordered_json Load = nullptr;
  for (const EventResult &E : R.Events) {
    if (E.Kind == EventKind::Load && E.Status.has_value()) {
      Load = StatusText(*E.Status);
    }
    if (E.Kind == EventKind::Smi && E.Ran) {
      ++Smis;
      Refused += E.Status.has_value() && IsError(*E.Status) ? 1 : 0;
      Faulted += E.Faulted ? 1 : 0;
      Rewritten += E.Block.has_value() && E.Block->Changed() ? 1 : 0;
    }
  }
  Doc["summary"] = {{"events", R.Events.size()},
                    {"load", Load},
                    {"smis", Smis},
                    {"smisFailed", Refused},
                    {"smisFaulted", Faulted},
                    {"blocksRewritten", Rewritten},
                    {"findings", R.Findings.size()},
                    {"longestSmi", Longest == nullptr ? ordered_json(nullptr)
                                                      : ordered_json{{"event", Longest->Index}, {"durationNs", Longest->DurationNs}}},
                    {"variables", R.Variables.size()},
                    {"assertions", R.Assertions.size()},
                    {"poolInUse", R.PoolKnown ? ordered_json(R.PoolBalance) : ordered_json(nullptr)}};
  if (R.TraceOn) {
    ordered_json Accesses = ordered_json::array();
    for (const TraceLine &L : R.Trace) {
      Accesses.push_back({{"event", L.Event},
                          {"timeNs", L.TimeNs},
                          {"kind", L.Kind},
                          {"width", L.Width},
                          {"address", Hex(L.Address)},
                          {"value", Hex(L.Value)},
                          {"text", L.Text}});
    }
    Doc["trace"] = {{"accesses", Accesses}, {"dropped", R.TraceDropped}};
    if (R.TraceDropped != 0) {
      ordered_json NotRecorded = ordered_json::array();
      for (const EventResult &E : R.Events) {
        if (E.TraceDropped != 0) {
          NotRecorded.push_back({{"event", E.Index}, {"accesses", E.TraceDropped}});
        }
      }
      Doc["trace"]["cap"] = R.TraceCap;
      Doc["trace"]["notRecorded"] = NotRecorded;
    }
  }
  return Doc;
}

} // namespace emu::tool
