#include "Scenario/FromFuzz.h"

#include "Record/RunResult.h"
#include "Player/Runner.h"
#include "Scenario/ScenarioParser.h"
#include "Core/StatusNames.h"

#include "BufferCheckTrial.h"
#include "PlatformTablesCase.h"
#include "ScenarioCase.h"
#include "Scenario/ScenarioWriter.h"
#include "SwSmiCase.h"

#include "Core/MemoryLayout.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <set>

namespace emu::tool {

namespace {

using nlohmann::ordered_json;

std::string Bytes(const uint8_t *Data, size_t Size) { return HexBytes(std::vector<uint8_t>(Data, Data + Size), 0, Size); }

uint32_t MessageLevel(const PlatformConfig &P) {
  uint32_t Level = 0;
  for (int I = 3; I >= 0; --I) {
    Level = Level << 8 | P.Board.CmosCells[0x7A + I];
  }
  return Level;
}

// Whether the table can be written as entries: the scenario reader takes
// none closer together than a descriptor, nor a reserved word.
bool EntriesFit(const MemoryAttributesTableConfig &T) { return T.DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR) && T.Flags == 0; }

// The fields a fuzz platform sets; everything else is the scenario default.
ordered_json PlatformJson(const PlatformConfig &P) {
  const PlatformConfig Default;
  ordered_json J = ordered_json::object();
  J["smram"] = ordered_json::array();
  for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
    J["smram"].push_back({{"cpuStart", Hex(D.CpuStart)},
                          {"physicalStart", Hex(D.PhysicalStart)},
                          {"size", Hex(D.PhysicalSize)},
                          {"state", Hex(D.RegionState)}});
  }
  J["cpuHob"] = P.CpuHobMemorySpace ? ordered_json{{"sizeOfMemorySpace", *P.CpuHobMemorySpace}} : ordered_json(nullptr);
  const uint32_t Highest = P.Cpuid.Get(0x80000000).Eax;
  const uint8_t Bits = uint8_t(P.Cpuid.Get(0x80000008).Eax);
  if (Highest != Default.Cpuid.Get(0x80000000).Eax || Bits != uint8_t(Default.Cpuid.Get(0x80000008).Eax)) {
    J["cpuid"] = {{"maxExtendedLeaf", Hex(Highest, 8)}, {"physicalAddressBits", Bits}};
  }
  bool DefaultGcd = P.Gcd.size() == Default.Gcd.size() &&
                    std::memcmp(P.Gcd.data(), Default.Gcd.data(), P.Gcd.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR)) == 0;
  if (!DefaultGcd) {
    J["gcd"] = ordered_json::array();
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : P.Gcd) {
      J["gcd"].push_back({{"base", Hex(D.BaseAddress)},
                          {"length", Hex(D.Length)},
                          {"type", GcdTypeName(D.GcdMemoryType)},
                          {"capabilities", Hex(D.Capabilities)},
                          {"attributes", Hex(D.Attributes)}});
    }
  }
  if (const auto &T = P.MemoryAttributesTable) {
    if (T->Raw || !EntriesFit(*T)) {
      // Past the bytes given the table's memory reads zero, as one zero byte leaves it.
      std::vector<uint8_t> Raw = AttributesTableBytes(*T);
      if (Raw.empty()) {
        Raw = {0};
      }
      J["memoryAttributesTable"] = {{"raw", HexBytes(Raw, 0, Raw.size())}};
    } else {
      ordered_json Entries = ordered_json::array();
      for (const EFI_MEMORY_DESCRIPTOR &D : T->Entries) {
        ordered_json E = {{"type", MemoryTypeName(D.Type)}, {"physicalStart", Hex(D.PhysicalStart)}};
        if (D.VirtualStart != 0) {
          E["virtualStart"] = Hex(D.VirtualStart);
        }
        E["pages"] = Hex(D.NumberOfPages);
        E["attribute"] = Hex(D.Attribute);
        Entries.push_back(E);
      }
      J["memoryAttributesTable"] = {{"version", T->Version}, {"descriptorSize", T->DescriptorSize}, {"entries", Entries}};
    }
  }
  J["console"] = {{"level", Hex(MessageLevel(P), 8)}};
  for (unsigned I = 0; I < 2; ++I) {
    if (P.Board.Uarts[I].Presence == UartPresence::Absent) {
      J["uarts"][I == 0 ? "0x3F8" : "0x2F8"] = {{"state", "absent"}};
    }
  }
  if (!P.Protocols.SmmAccess2) {
    J["protocols"] = {{"smmAccess2", false}};
  }
  if (!P.Faults.Empty()) {
    J["faults"] = FaultsJson(P.Faults);
  }
  return J;
}

ordered_json Boot() { return ordered_json::array({{{"event", "load"}}, {{"event", "endOfDxe"}}, {{"event", "readyToLock"}}}); }

const char *AimName(fuzz::SwSmiAim Aim) {
  static const char *const Names[] = {"anywhere",
                                      "the base of SMRAM",
                                      "the end of SMRAM",
                                      "inside SMRAM",
                                      "the base of the second SMRAM range",
                                      "the end of the second SMRAM range",
                                      "scratch RAM",
                                      "the start of untested memory",
                                      "the end of untested memory and RAM",
                                      "the start of read-only runtime code",
                                      "the end of read-only runtime code",
                                      "an edge of read-only runtime data",
                                      "writable runtime data",
                                      "the register window",
                                      "the 4 GiB edge",
                                      "0 or the bottom of emulated memory"};
  return Names[uint8_t(Aim) & 0x0F];
}

bool FromSwSmi(const std::vector<uint8_t> &Input, const std::string &Name, ordered_json &Doc, std::string &Error) {
  fuzz::SwSmiCase C;
  fuzz::SwSmiReject Why = fuzz::DecodeSwSmi(Input.data(), Input.size(), C);
  if (Why != fuzz::SwSmiReject::None) {
    Error = std::string("the input never reaches the handler: it ") + fuzz::SwSmiRejectName(Why) + " (EBX " + Hex(C.Ebx, 8) + ")";
    return false;
  }
  Doc["name"] = "FuzzSwSmi " + Name;
  Doc["description"] = std::string("FuzzSwSmi input ") + Name + ": EBX " + Hex(C.Ebx, 8) + " aims at " + AimName(C.Aim) +
                       ", raised on CPU " + std::to_string(C.Cpu) + " with the console " +
                       (C.DebugInfo ? "at DEBUG_ERROR|DEBUG_INFO" : "silent") +
                       (C.PlaceBlock ? "; the block is placed at EBX." : "; nothing is placed, since EBX lies in SMRAM or the register window, or is 0.");
  Doc["platform"] = PlatformJson(fuzz::SwSmiPlatform(C.DebugInfo));
  ordered_json Events = Boot();
  ordered_json Smi = {{"event", "smi"}, {"label", "the fuzz input"}, {"cpu", C.Cpu}, {"rbx", Hex(C.Rbx, 16)}};
  if (C.PlaceBlock) {
    Smi["block"] = {{"raw", Bytes(C.Block.data(), C.Block.size())}};
  }
  Events.push_back(Smi);
  Doc["events"] = Events;
  return true;
}

bool FromPlatformTables(const std::vector<uint8_t> &Input, const std::string &Name, ordered_json &Doc, std::string &Error) {
  fuzz::PlatformTablesCase C;
  if (fuzz::DecodePlatformTables(Input.data(), Input.size(), C) != fuzz::TablesReject::None) {
    Error = "the input is too short for the GCD descriptors its first byte asks for";
    return false;
  }
  Doc["name"] = "FuzzPlatformTables " + Name;
  Doc["description"] = "FuzzPlatformTables input " + Name + ": " + std::to_string(C.Platform.Gcd.size()) +
                       " GCD descriptors and a memory attributes table of " +
                       std::to_string(C.Platform.MemoryAttributesTable->Raw->size()) +
                       " bytes, then an SMI naming SMRAM and one naming a probe block that asks for no store.";
  Doc["platform"] = PlatformJson(C.Platform);
  ordered_json Events = Boot();
  Events.push_back({{"event", "smi"}, {"label", "SMRAM"}, {"rbx", Hex(layout::kSmramBase, 16)}});
  Events.push_back({{"event", "smi"},
                    {"label", "the probe"},
                    {"rbx", Hex(C.Probe, 16)},
                    {"block", {{"raw", Bytes(C.ProbeBlock.data(), C.ProbeBlock.size())}}}});
  Doc["events"] = Events;
  return true;
}


// One SMI of a FuzzBufferCheck scenario: which buffer it asks about, after
// which stage (0: load, N: the Nth delivered event).
struct BufferSmi {
  size_t Buffer;
  size_t Stage;
};

std::string StageName(const agreement::Trial &T, size_t Stage) {
  if (Stage == 0) {
    return "load";
  }
  return T.Delivered.Events[Stage - 1].What == PlatformEvent::EndOfDxe ? "End-of-DXE" : "ready-to-lock";
}

std::string BufferText(const agreement::Trial &T, size_t Index) {
  const auto &[Address, Length] = T.Buffers[Index];
  return "buffer " + std::to_string(Index + 1) + ": " + Hex(Address) + " + " + Hex(Length);
}

// The handler's own pool allocation, one per SMI whose block the check
// accepts, moves the count of every later allocation: a planned failure of
// an End-of-DXE allocation is renumbered past those of the SMIs before it.
// The check's verdicts are the model's, as the trial holds them to be.
std::vector<std::string> RenumberAllocationFaults(const agreement::Trial &T, const std::vector<BufferSmi> &Smis, PlatformConfig &P) {
  std::vector<uint32_t> SmiAllocations(T.Delivered.Events.size() + 1, 0);
  PlatformDelivery SoFar = T.Delivered;
  SoFar.Events.clear();
  for (size_t Stage = 0; Stage < SmiAllocations.size(); ++Stage) {
    if (Stage > 0) {
      SoFar.Events.push_back(T.Delivered.Events[Stage - 1]);
    }
    const BufferRuleInput Rules = RulesFor(T.Platform, SoFar);
    for (const BufferSmi &S : Smis) {
      if (S.Stage == Stage && RuleOnBuffer(Rules, T.Buffers[S.Buffer].first, fuzz::kBlockSize).Verdict == BufferVerdict::Accepted) {
        ++SmiAllocations[Stage];
      }
    }
  }
  std::vector<std::string> Moved;
  FaultPlan Plan;
  for (FaultRule Rule : T.Platform.Faults.Rules()) {
    if (Rule.Service == "gSmst->SmmAllocatePool" && Rule.Call > T.LoadAllocations) {
      uint32_t Shift = 0;
      for (size_t Event = 0; Event < T.AllocationsAfter.size(); ++Event) {
        Shift += SmiAllocations[Event];
        if (T.AllocationsAfter[Event] >= Rule.Call) {
          break;
        }
      }
      if (Shift != 0) {
        Moved.push_back("call " + std::to_string(Rule.Call) + " is call " + std::to_string(Rule.Call + Shift) + " here");
        Rule.Call += Shift;
      }
    }
    Plan.Add(Rule);
  }
  P.Faults = Plan;
  return Moved;
}

std::string Joined(const std::vector<std::string> &Parts, const char *Between) {
  std::string Text;
  for (const std::string &Part : Parts) {
    Text += (Text.empty() ? "" : Between) + Part;
  }
  return Text;
}

// "1 GCD descriptor", "2 GCD descriptors".
std::string Count(size_t N, const std::string &One, const std::string &Many = "") {
  return std::to_string(N) + " " + (N == 1 ? One : Many.empty() ? One + "s" : Many);
}

std::string TrialSummary(const agreement::Trial &T) {
  const PlatformConfig &P = T.Platform;
  std::string Text = Count(P.Smram.size(), "SMRAM range");
  if (T.SmramLoss != nullptr) {
    Text += std::string(" whose map is lost at load (") + T.SmramLoss + ")";
  }
  Text += P.CpuHobMemorySpace ? ", a CPU HOB of " + std::to_string(*P.CpuHobMemorySpace) + " address bits" : ", no CPU HOB";
  Text += ", CPUID " + Hex(P.Cpuid.Get(0x80000000).Eax, 8) + " as the highest extended leaf and " +
          std::to_string(uint8_t(P.Cpuid.Get(0x80000008).Eax)) + " physical address bits, " + Count(P.Gcd.size(), "GCD descriptor") + ", ";
  if (!P.MemoryAttributesTable) {
    Text += "no memory attributes table";
  } else if (P.MemoryAttributesTable->Raw) {
    Text += "a raw memory attributes table of " + std::to_string(P.MemoryAttributesTable->Raw->size()) + " bytes";
  } else {
    Text += "a memory attributes table of " + Count(P.MemoryAttributesTable->Entries.size(), "entry", "entries") + " " +
            std::to_string(P.MemoryAttributesTable->DescriptorSize) + " bytes apart";
  }
  Text += ", " + Count(P.Faults.Rules().size(), "planned failure") + "; events: load";
  for (size_t Stage = 1; Stage <= T.Delivered.Events.size(); ++Stage) {
    Text += ", " + StageName(T, Stage);
  }
  return Text + "; " + Count(T.Buffers.size(), "buffer") + " asked about after each";
}

// CheckScenario's refusal, "at /events/7: EBX ...", as the event's index and
// the reason.
bool RefusedEvent(const std::string &Error, size_t &Index, std::string &Reason) {
  const std::string Prefix = "at /events/";
  size_t Colon = Error.find(": ");
  if (Error.rfind(Prefix, 0) != 0 || Colon == std::string::npos) {
    return false;
  }
  Index = std::stoul(Error.substr(Prefix.size(), Colon - Prefix.size()));
  Reason = Error.substr(Colon + 2);
  return true;
}

bool FromBufferCheck(const std::vector<uint8_t> &Input, const std::string &Name, ordered_json &Doc, std::string &Error) {
  const agreement::Trial T = agreement::DecodeTrial(Input.data(), Input.size());
  std::vector<std::string> Unplayed;
  // EBX is 32 bits, and the handler turns 0 away before it asks the check.
  std::set<size_t> Named;
  for (size_t I = 0; I < T.Buffers.size(); ++I) {
    const uint64_t Address = T.Buffers[I].first;
    if (Address == 0 || Address > 0xFFFFFFFFull) {
      Unplayed.push_back(BufferText(T, I) + (Address == 0 ? ", since the handler refuses EBX 0 before it asks"
                                                          : ", since EBX cannot name an address above 4 GiB"));
    } else {
      Named.insert(I);
    }
  }

  ordered_json Events = ordered_json::array({{{"event", "load"}}});
  std::vector<std::optional<BufferSmi>> Smis = {std::nullopt};
  for (size_t Stage = 0; Stage <= T.Delivered.Events.size(); ++Stage) {
    if (Stage > 0) {
      Events.push_back({{"event", T.Delivered.Events[Stage - 1].What == PlatformEvent::EndOfDxe ? "endOfDxe" : "readyToLock"}});
      Smis.push_back(std::nullopt);
    }
    for (size_t I : Named) {
      std::string Label = BufferText(T, I) + " after " + StageName(T, Stage);
      if (T.Buffers[I].second != fuzz::kBlockSize) {
        Label += " (the handler asks about 36 bytes)";
      }
      Events.push_back({{"event", "smi"}, {"label", Label}, {"rbx", Hex(T.Buffers[I].first, 8)}});
      Smis.push_back(BufferSmi{I, Stage});
    }
  }

  // What the machine refuses to play goes, one buffer at a time: its
  // address is refused at every stage alike. The document checked is the
  // one printed, planned failures renumbered for the SMIs that stay.
  std::vector<std::string> Moved;
  for (;;) {
    std::vector<BufferSmi> Played;
    for (const std::optional<BufferSmi> &S : Smis) {
      if (S) {
        Played.push_back(*S);
      }
    }
    PlatformConfig Platform = T.Platform;
    Moved = RenumberAllocationFaults(T, Played, Platform);
    Doc = {{"name", "FuzzBufferCheck " + Name}, {"description", ""}, {"platform", PlatformJson(Platform)}, {"events", Events}};
    Scenario S;
    ScenarioError Parse;
    if (!ParseScenario(Doc.dump(), Name, S, Parse)) {
      Error = "the scenario made of the input does not read back: " + Parse.ToString();
      return false;
    }
    std::string Refusal;
    if (CheckScenario(S, Refusal)) {
      break;
    }
    size_t Index = 0;
    std::string Reason;
    if (!RefusedEvent(Refusal, Index, Reason) || Index >= Smis.size() || !Smis[Index]) {
      Error = "the scenario made of the input is refused: " + Refusal;
      return false;
    }
    const size_t Buffer = Smis[Index]->Buffer;
    Unplayed.push_back(BufferText(T, Buffer) + ", since " + Reason);
    for (size_t E = Smis.size(); E-- > 0;) {
      if (Smis[E] && Smis[E]->Buffer == Buffer) {
        Events.erase(E);
        Smis.erase(Smis.begin() + long(E));
      }
    }
  }

  std::string Description = "FuzzBufferCheck input " + Name + ": a trial of the buffer check against the model of its rules on " +
                            TrialSummary(T) +
                            ". Here each buffer is an SMI 0xE0 with EBX at its address after each stage, and the handler asks about the "
                            "36 bytes at EBX whatever the buffer's length; the console shows DEBUG_ERROR, where the check's refusals print.";
  std::vector<std::string> Inexact;
  if (!Unplayed.empty()) {
    Inexact.push_back("left out: " + Joined(Unplayed, "; "));
  }
  if (!Moved.empty()) {
    Inexact.push_back("the planned pool failures count the handler's own allocations before them (" + Joined(Moved, ", ") + ")");
  }
  const uint32_t Eax = T.Platform.Cpuid.Get(0x80000008).Eax;
  if ((Eax >> 8) != (CpuidTable().Get(0x80000008).Eax >> 8)) {
    Inexact.push_back("CPUID 0x80000008 answers EAX " + Hex(Eax, 8) + " in the trial, here only its low byte is given");
  }
  const auto &Table = T.Platform.MemoryAttributesTable;
  if (Table && !Table->Raw && !EntriesFit(*Table)) {
    Inexact.push_back("the attributes table is written raw, since its entries " + std::to_string(Table->DescriptorSize) +
                      " bytes apart cannot be written as entries");
  } else if (Table && !Table->Raw && Table->DescriptorSize > sizeof(EFI_MEMORY_DESCRIPTOR) && !Table->Entries.empty() &&
             Table->Fill != MemoryAttributesTableConfig().Fill) {
    Inexact.push_back("the bytes between the table's entries are " + Hex(MemoryAttributesTableConfig().Fill, 2) + ", not " +
                      Hex(Table->Fill, 2) + " (the check reads none of them)");
  }
  if (!Inexact.empty()) {
    Description += " Not as in the trial: " + Joined(Inexact, "; ") + ".";
  }
  Doc["description"] = Description;
  return true;
}

} // namespace

std::vector<std::string> ConvertibleFuzzTargets() { return {"FuzzSwSmi", "FuzzPlatformTables", "FuzzBufferCheck", "FuzzScenario"}; }

bool ScenarioFromFuzzInput(const std::string &Target, const std::vector<uint8_t> &Input, const std::string &InputName, std::string &Json,
                           std::string &Error) {
  ordered_json Doc;
  bool Made = false;
  if (Target == "FuzzSwSmi") {
    Made = FromSwSmi(Input, InputName, Doc, Error);
  } else if (Target == "FuzzPlatformTables") {
    Made = FromPlatformTables(Input, InputName, Doc, Error);
  } else if (Target == "FuzzBufferCheck") {
    Made = FromBufferCheck(Input, InputName, Doc, Error);
  } else if (Target == "FuzzScenario") {
    // The input is a scenario already: printed as it decodes.
    Scenario S;
    fuzz::ScenarioDecode Decoded = fuzz::DecodeScenario(Input.data(), Input.size(), S);
    if (Decoded.Reject != fuzz::ScenarioReject::None) {
      Error = std::string("the input never runs: it ") + fuzz::ScenarioRejectName(Decoded.Reject) +
              (Decoded.Why.empty() ? "" : " (" + Decoded.Why + ")");
      return false;
    }
    S.Name = "FuzzScenario " + InputName;
    S.Description = "FuzzScenario input " + InputName + ", as it decodes.";
    Json = ScenarioJsonText(S);
    return true;
  } else {
    Error = "no converter for " + Target + "; one of FuzzSwSmi, FuzzPlatformTables, FuzzBufferCheck, FuzzScenario";
  }
  if (Made) {
    Json = Doc.dump(2) + "\n";
  }
  return Made;
}

} // namespace emu::tool
