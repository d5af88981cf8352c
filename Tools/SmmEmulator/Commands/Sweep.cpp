#include "Commands/Sweep.h"

#include "Findings/BufferModel.h"
#include "Findings/EventWatch.h"
#include "Findings/Judge.h"
#include "Reports/Progress.h"
#include "Findings/ReadFindings.h"
#include "Player/Runner.h"
#include "Core/StatusNames.h"
#include "Scenario/JsonNode.h"

#include "Devices/RegisterWindow.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <set>

namespace emu::tool {
namespace {

constexpr uint64_t kBlockSize = 36;
constexpr uint8_t kSmiValue = 0xE0;
constexpr uint64_t kInvalidParameter = 0x8000000000000002ull;
constexpr uint32_t kDebugError = 0x80000000u;
constexpr uint32_t kPlacedStatus = 0x5A5A5A5Au;
// SMIs per machine: the console transcript (about 200 bytes an SMI at
// DEBUG_INFO) stays well under its 1 MiB cap. The image keeps every open-bus
// page it touched until its machine goes, so its machines are shorter.
constexpr size_t kHostChunk = 2000;
constexpr size_t kImageChunk = 128;

constexpr const char *kKept[] = {"mSmramRanges", "mSmmMemLibInternalSmramRanges", "mSmmMemLibGcdMemSpace",
                                 "mSmmMemLibMemoryAttributesTable"};

bool Overlaps(uint64_t A, uint64_t Length, uint64_t Start, uint64_t End) { return A < End && Start < A + Length; }

struct Guarded {
  uint64_t Address;
  std::vector<uint8_t> Bytes;
};

// One machine at ready-to-lock, and what the checks need of it.
struct Rig {
  std::unique_ptr<Machine> M;
  BufferRuleInput Rules; // the model, told what the module was given
  std::string Setup;
  bool Handler = false;
  bool Image = false;
  uint64_t ImageBase = 0;
  uint64_t ImageSize = 0;
  std::string ModuleText;
  int Uart = -1; // the console read, or none
  uint32_t Level = 0;
  std::vector<Guarded> Smram; // what no SMI may change
  size_t Smis = 0;
  // The setup's events as the judge reads them, and one SMI after them.
  Scenario Played;
  RunResult History;
};

// What reached the line on the console UART from transcript entry Mark on.
std::string ConsoleText(Rig &R, size_t Mark) {
  const std::vector<UartByte> &T = R.M->Devices().Uart(unsigned(R.Uart)).Transcript();
  std::string Text;
  for (size_t I = Mark; I < T.size(); ++I) {
    if (T[I].Fate == UartByteFate::Sent || T[I].Fate == UartByteFate::InFlight) {
      Text.push_back(char(T[I].Value));
    }
  }
  return Text;
}

// The machine is taken as far as Phase: the scenario's End-of-DXE and
// ready-to-lock events up to it, and what the scenario leaves out added.
bool BuildRig(const Scenario &S, const ModuleChoice &Module, Rig &R, std::string &Error,
              MapPhase Phase = MapPhase::AfterReadyToLock) {
  R.M.reset();
  try {
    R.M = std::make_unique<Machine>(S.Platform, Module);
    ModuleIdentity Id = R.M->Identity();
    R.Image = Id.Image;
    R.ImageBase = Id.Base;
    R.ImageSize = Id.Size;
    R.ModuleText = Id.Image ? "image " + Id.Path + " (sha256 " + Id.Sha256 + ")" : "host build " + Id.Path;
    bool EndOfDxe = false;
    bool ReadyToLock = false;
    std::vector<ServiceCall> LoadCalls;
    std::vector<EventCalls> Given;
    // Each event's calls, for the model to learn what the module learned.
    R.Played = S;
    R.Played.Events.clear();
    R.History = RunResult();
    auto Play = [&](EventKind Kind) {
      Event Setup;
      Setup.Kind = Kind;
      R.Played.Events.push_back(Setup);
      EventResult Done;
      Done.Index = R.Played.Events.size();
      Done.Kind = Kind;
      Done.Ran = true;
      R.History.Events.push_back(Done);
      const uint64_t Before = R.M->Services().Sequence();
      if (Kind == EventKind::Load) {
        R.M->Load();
        LoadCalls = R.M->Services().CallsSince(Before);
      } else if (Kind == EventKind::EndOfDxe) {
        R.M->SignalEndOfDxe();
        EndOfDxe = true;
        Given.push_back({PlatformEvent::EndOfDxe, R.M->Services().CallsSince(Before)});
      } else {
        R.M->SignalReadyToLock();
        ReadyToLock = true;
        Given.push_back({PlatformEvent::ReadyToLock, R.M->Services().CallsSince(Before)});
      }
    };
    for (const Event &E : S.Events) {
      if (E.Kind == EventKind::Load || (E.Kind == EventKind::EndOfDxe && Phase != MapPhase::BeforeEndOfDxe) ||
          (E.Kind == EventKind::ReadyToLock && Phase == MapPhase::AfterReadyToLock)) {
        Play(E.Kind);
      }
    }
    R.Setup = "the scenario's load, End-of-DXE and ready-to-lock events";
    if (!R.M->Loaded()) {
      Play(EventKind::Load);
      R.Setup += "; load by the sweep";
    }
    if (!EndOfDxe && Phase != MapPhase::BeforeEndOfDxe) {
      Play(EventKind::EndOfDxe);
      R.Setup += "; End-of-DXE by the sweep";
    }
    if (!ReadyToLock && Phase == MapPhase::AfterReadyToLock) {
      Play(EventKind::ReadyToLock);
      R.Setup += "; ready-to-lock by the sweep";
    }
    R.Rules = RulesFor(S.Platform, DeliveryFromCalls(S.Platform, LoadCalls, Given));
  } catch (const std::exception &E) {
    Error = std::string("the module cannot be run: ") + E.what();
    R.M.reset();
    return false;
  }
  R.Handler = !R.M->ModuleFault().has_value() && R.M->SwSmi().Registered(kSmiValue);
  const auto &Cells = S.Platform.Board.CmosCells;
  R.Level = uint32_t(Cells[0x7A]) | uint32_t(Cells[0x7B]) << 8 | uint32_t(Cells[0x7C]) << 16 | uint32_t(Cells[0x7D]) << 24;
  R.Uart = -1;
  for (int I = 1; I >= 0; --I) {
    // A line held at break (LCR bit 6 at power-on, which the console keeps)
    // carries nothing to read the refusal lines from.
    const UartConfig &U = S.Platform.Board.Uarts[I];
    if (U.Presence == UartPresence::Present && (U.InitialLcr & 0x40) == 0) {
      R.Uart = I;
    }
  }
  // A console the scenario keeps silent shows no line of any kind.
  if (R.Uart >= 0 && ConsoleText(R, 0).empty()) {
    R.Uart = -1;
  }
  R.Smram.clear();
  auto Guard = [&R](uint64_t Address, uint64_t Size) {
    if (Size != 0 && PhysicalMemory::IsSmram(Address, Size)) {
      const auto *Host = reinterpret_cast<const uint8_t *>(Address);
      R.Smram.push_back(Guarded{Address, std::vector<uint8_t>(Host, Host + Size)});
    }
  };
  // The platform's own SMRAM tables, the image, and the module's kept buffers.
  // The SMM core writes the executing CPU into the SMST, and the dispatcher
  // the software-SMI context, for every SMI.
  constexpr uint64_t kExecutingCpu = layout::kSmst + offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu);
  Guard(layout::kSmramBase, kExecutingCpu - layout::kSmramBase);
  Guard(kExecutingCpu + sizeof(UINTN), layout::kSwContext - (kExecutingCpu + sizeof(UINTN)));
  Guard(layout::kSwRegisterContexts, layout::kSmmImage - layout::kSwRegisterContexts);
  if (R.Image) {
    // Less the one global the handler sets on every SMI.
    auto *Variable = R.M->Symbol<uint8_t>("mSmmVariable");
    uint64_t Cut = Variable != nullptr ? uint64_t(reinterpret_cast<uintptr_t>(Variable)) : R.ImageBase + R.ImageSize;
    if (Cut < R.ImageBase || Cut >= R.ImageBase + R.ImageSize) {
      Cut = R.ImageBase + R.ImageSize;
    }
    Guard(R.ImageBase, Cut - R.ImageBase);
    if (Cut + 8 < R.ImageBase + R.ImageSize) {
      Guard(Cut + 8, R.ImageBase + R.ImageSize - Cut - 8);
    }
  }
  for (const char *Name : kKept) {
    auto *Slot = R.M->Symbol<uint64_t>(Name);
    int64_t Size = Slot != nullptr && *Slot != 0 ? R.M->Smm().SmmPool().BlockSize(*Slot) : -1;
    if (Size > 0) {
      Guard(*Slot, uint64_t(Size));
    }
  }
  R.Smis = 0;
  return true;
}

// Why an EBX cannot be handed to the module on this machine, or nothing. A
// value the model refuses always runs: the module must not touch it.
std::string WhyNotRun(const Rig &R, uint64_t Ebx, bool ModelAccepts) {
  if (Ebx == 0 || !ModelAccepts) {
    return "";
  }
  if (!PhysicalMemory::IsEmulated(Ebx, kBlockSize)) {
    return "memory this build does not emulate";
  }
  if (Overlaps(Ebx, kBlockSize, layout::kRamBase, layout::kScratchBase)) {
    return "the platform's own tables";
  }
  if (Overlaps(Ebx, kBlockSize, layout::kSmramBase, layout::kSmramEnd)) {
    return "emulated SMRAM the scenario's map leaves out";
  }
  return "";
}

// A block is placed where the scenario could place one: free RAM, or open
// bus away from SMRAM and the register window.
bool Placeable(const PlatformConfig &P, uint64_t Ebx) {
  if (Ebx == 0 || !PhysicalMemory::IsEmulated(Ebx, kBlockSize)) {
    return false;
  }
  if (PhysicalMemory::IsRam(Ebx, kBlockSize)) {
    return Ebx >= layout::kScratchBase;
  }
  uint64_t Window = P.Board.WindowBaseRegister;
  return !Overlaps(Ebx, kBlockSize, layout::kRamBase, layout::kRamEnd) &&
         !Overlaps(Ebx, kBlockSize, layout::kSmramBase, layout::kSmramEnd) &&
         !Overlaps(Ebx, kBlockSize, Window, Window + RegisterWindow::kSize);
}

struct Probe {
  bool Accepted = false;          // the SMI answered Success or stored into its block
  std::vector<std::string> Lines; // refusal lines of the buffer check
  std::vector<EFI_STATUS> Statuses;
  std::string Fault;
  std::vector<Finding> Findings; // the judge's, on this SMI
  std::vector<std::string> SmramChanges;
};

std::vector<std::string> ConsoleFrom(Rig &R, size_t Mark) {
  std::vector<std::string> Lines;
  if (R.Uart < 0) {
    return Lines;
  }
  for (const std::string &Line : SplitLines(ConsoleText(R, Mark))) {
    if (Line.rfind("SmmIsBufferOutsideSmmValid:", 0) == 0) {
      Lines.push_back(Line);
    }
  }
  return Lines;
}

void RaiseOne(Rig &R, const PlatformConfig &P, uint64_t Rbx, bool Place, Probe &Out) {
  const uint64_t Ebx = Rbx & 0xFFFFFFFFull;
  Machine &M = *R.M;
  if (!R.Image) {
    // Only what this SMI touches stays backed, so each snapshot stays small.
    M.Memory().ResetOpenBus();
  }
  if (Place && Placeable(P, Ebx)) {
    uint8_t Block[kBlockSize];
    for (size_t I = 0; I < kBlockSize; ++I) {
      Block[I] = uint8_t(0xC0 ^ I);
    }
    const uint32_t Operation = 0, Value = uint32_t(Ebx), Status = kPlacedStatus;
    std::memcpy(Block + 4, &Operation, 4);
    std::memcpy(Block + 8, &Value, 4);
    std::memcpy(Block + 20, &Status, 4);
    M.Memory().Write(Ebx, Block, kBlockSize);
  }
  size_t Mark = R.Uart < 0 ? 0 : M.Devices().Uart(unsigned(R.Uart)).Transcript().size();
  Event Smi;
  Smi.Kind = EventKind::Smi;
  Smi.Value = kSmiValue;
  Smi.Rbx = Rbx;
  R.Played.Events.push_back(Smi);
  R.History.Events.push_back(PlayOne(M, Smi, R.Played.Events.size() - 1, RunOptions()));
  ++R.Smis;
  const EventResult &E = R.History.Events.back();
  Out.Fault = E.Faulted || !E.Hang.empty() || !E.Ran ? E.Note : "";
  if (E.Status.has_value()) {
    Out.Statuses.push_back(*E.Status);
  }
  // Taken from what the module did to the block, not from the order of its
  // calls: a handler that reads first and refuses after has still refused.
  Out.Accepted = (E.Status.has_value() && *E.Status == EFI_SUCCESS) || (E.Block.has_value() && (E.Block->Written || E.Block->Changed()));
  for (const WriteResult &W : E.Writes) {
    Out.Accepted = Out.Accepted || (Ebx != 0 && Overlaps(W.Address, W.Width, Ebx, Ebx + kBlockSize));
  }
  Out.Findings = JudgeEvent(R.Played, R.History, R.History.Events.size() - 1);
  R.Played.Events.pop_back();
  R.History.Events.pop_back();
  Out.Lines = ConsoleFrom(R, Mark);
  for (Guarded &G : R.Smram) {
    const auto *Now = reinterpret_cast<const uint8_t *>(G.Address);
    if (std::memcmp(Now, G.Bytes.data(), G.Bytes.size()) != 0) {
      size_t At = 0;
      while (At < G.Bytes.size() && Now[At] == G.Bytes[At]) {
        ++At;
      }
      Out.SmramChanges.push_back(Hex(G.Address + At));
      std::memcpy(G.Bytes.data(), Now, G.Bytes.size());
    }
  }
}

std::string Joined(const std::vector<std::string> &Lines) {
  if (Lines.empty()) {
    return "no line";
  }
  std::string Out;
  for (const std::string &L : Lines) {
    Out += (Out.empty() ? "\"" : ", \"") + L + "\"";
  }
  return Out;
}

// Every difference between the module and the model for one value.
void Compare(const Rig &R, const SweepPoint &Pt, const Probe &Got, std::vector<std::string> &Mismatches) {
  const uint64_t Ebx = Pt.Rbx & 0xFFFFFFFFull;
  const std::string Where = "RBX " + Hex(Pt.Rbx) + " (" + Pt.Origin + ")";
  if (!Got.Fault.empty()) {
    Mismatches.push_back(Where + ": the module " + Got.Fault);
    return;
  }
  ModelAnswer Want;
  if (Ebx == 0) {
    Want.Accepted = false; // refused before any check, with no line
  } else {
    Want = AskModel(R.Rules, Ebx);
  }
  if (Got.Accepted != Want.Accepted) {
    Mismatches.push_back(Where + ": the module " + (Got.Accepted ? "accepted" : "refused") + " the block, the model " +
                         (Want.Accepted ? "accepts" : "refuses") + " it" + (Want.Line.empty() ? "" : " (\"" + Want.Line + "\")"));
  }
  if (!Got.Accepted && (Got.Statuses.size() != 1 || Got.Statuses[0] != kInvalidParameter)) {
    Mismatches.push_back(Where + ": a refused block returned " +
                         (Got.Statuses.empty() ? std::string("no status") : StatusText(Got.Statuses[0])) + ", not Invalid Parameter");
  }
  if (R.Uart >= 0 && Want.LineKnown) {
    std::vector<std::string> Lines;
    if (!Want.Accepted && !Want.Line.empty() && (R.Level & kDebugError) != 0) {
      Lines.push_back(Want.Line);
    }
    if (Lines != Got.Lines) {
      Mismatches.push_back(Where + ": the module printed " + Joined(Got.Lines) + ", the model gives " + Joined(Lines));
    }
  }
  for (const Finding &F : Got.Findings) {
    Mismatches.push_back(Where + ": " + F.Class + ": " + F.Text);
  }
  for (const std::string &At : Got.SmramChanges) {
    Mismatches.push_back(Where + ": SMRAM outside the pool's transient blocks changed at " + At);
  }
}

std::vector<SweepEdge> EdgesOf(const MemoryMap &Map) {
  std::vector<SweepEdge> Edges;
  for (const MapRegion &Region : Map.Regions) {
    if (Region.Kind == RegionKind::Smram || Region.Kind == RegionKind::Untested || Region.Kind == RegionKind::RuntimeReadOnly ||
        Region.Kind == RegionKind::Window) {
      Edges.push_back({Region.Name + " start", Region.Start});
      if (Region.Size <= UINT64_MAX - Region.Start) {
        Edges.push_back({Region.Name + " end", Region.Start + Region.Size});
      }
    }
  }
  if (Map.AddressLimit != UINT64_MAX) {
    Edges.push_back({"above the address limit", Map.AddressLimit + 1});
  }
  Edges.push_back({"4 GiB", 0x100000000ull});
  Edges.push_back({"0", 0});
  return Edges;
}

std::vector<SweepPoint> ValuesOf(const std::vector<SweepEdge> &Edges, int Reach, size_t Random, uint64_t Seed) {
  std::vector<SweepPoint> Points;
  std::set<uint64_t> Seen;
  for (const SweepEdge &E : Edges) {
    for (int D = -Reach; D <= Reach; ++D) {
      if ((D < 0 && E.Address < uint64_t(-D)) || (D > 0 && E.Address > UINT64_MAX - uint64_t(D))) {
        continue;
      }
      uint64_t V = E.Address + uint64_t(int64_t(D));
      if (Seen.insert(V).second) {
        Points.push_back(SweepPoint{V, E.Name + (D < 0 ? "" : "+") + std::to_string(D), SweepVerdict::Skipped, ""});
      }
    }
  }
  std::mt19937_64 Rng(Seed);
  for (size_t I = 0; I < Random; ++I) {
    uint64_t V = Rng();
    // Half of them with RBX's upper half set: only EBX may count.
    Points.push_back(SweepPoint{(Rng() & 1) != 0 ? V : V & 0xFFFFFFFFull, "random", SweepVerdict::Skipped, ""});
  }
  return Points;
}

} // namespace

size_t SweepReport::Count(SweepVerdict V) const {
  return size_t(std::count_if(Points.begin(), Points.end(), [V](const SweepPoint &P) { return P.Module == V; }));
}

bool RunSweep(const Scenario &S, const SweepOptions &Options, SweepReport &Report, std::string &Error) {
  auto Start = std::chrono::steady_clock::now();
  Report = SweepReport();
  Report.Scenario = S.Name;
  Report.Source = S.Source;
  Report.Random = Options.Random;
  Report.Seed = Options.Seed;
  Report.Map = BuildMemoryMap(S, MachineRam(), RegisterWindowSize());
  Report.Edges = EdgesOf(Report.Map);
  Report.Points = ValuesOf(Report.Edges, std::clamp(Options.Reach, 0, kSweepReach), Options.Random, Options.Seed);

  Rig R;
  if (!BuildRig(S, Options.Module, R, Error)) {
    return false;
  }
  Report.Module = R.ModuleText;
  Report.Setup = R.Setup;
  Report.LinesCompared = R.Uart >= 0;
  Report.LinesNote = R.Uart < 0 ? "no UART carried the module's output at load, so no line can be read"
                                : std::string("read from the UART at ") + (R.Uart == 0 ? "0x3F8" : "0x2F8") +
                                      ((R.Level & kDebugError) != 0 ? "" : "; DEBUG_ERROR is masked, so no refusal line may appear");
  if (!R.Handler) {
    Report.Setup += "; the module registered no handler for 0xE0, so nothing was swept";
    // A load that succeeded, with every registration granted, yet none for
    // 0xE0: the module asked for another value.
    bool Granted = false, Refused = false;
    for (const ServiceCall &C : R.M != nullptr ? R.M->ServiceCalls() : std::vector<ServiceCall>()) {
      if (C.Service == "SwDispatch2->Register") {
        (IsError(C.Status) ? Refused : Granted) = true;
      }
    }
    if (R.M != nullptr && R.M->LoadStatus() == EFI_SUCCESS && Granted && !Refused) {
      Report.Mismatches.push_back("the load returned Success and every software SMI registration was granted, but none is for 0xE0");
    }
    for (SweepPoint &Pt : Report.Points) {
      Pt.Module = SweepVerdict::Skipped;
    }
    Report.Skipped["no handler registered"] = Report.Points.size();
    Report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return true;
  }
  const size_t Chunk = R.Image ? kImageChunk : kHostChunk;
  Progress Shown("sweep");
  for (size_t I = 0; I < Report.Points.size(); ++I) {
    Shown.Update(I, Report.Points.size());
    SweepPoint &Pt = Report.Points[I];
    const uint64_t Ebx = Pt.Rbx & 0xFFFFFFFFull;
    bool ModelAccepts = Ebx != 0 && AskModel(R.Rules, Ebx).Accepted;
    std::string Why = WhyNotRun(R, Ebx, ModelAccepts);
    if (!Why.empty()) {
      Pt.Module = SweepVerdict::Skipped;
      ++Report.Skipped[Why];
      continue;
    }
    if (R.M == nullptr || R.Smis >= Chunk) {
      if (!BuildRig(S, Options.Module, R, Error)) {
        return false;
      }
    }
    Probe Got;
    RaiseOne(R, S.Platform, Pt.Rbx, true, Got);
    Pt.Module = Got.Accepted ? SweepVerdict::Accepted : SweepVerdict::Refused;
    Pt.Line = Got.Lines.empty() ? "" : Got.Lines.front();
    Compare(R, Pt, Got, Report.Mismatches);
    if (!Got.Fault.empty()) {
      R.M.reset(); // a machine refuses every event once its module faulted
    }
  }
  Shown.Finish();
  Report.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return true;
}

bool MarkModuleVerdicts(const Scenario &S, const ModuleChoice &Module, MemoryMap &Map, std::string &Error) {
  for (size_t P = 0; P < kMapPhases; ++P) {
    const MapPhase Phase = MapPhase(P);
    const bool Late = Phase == MapPhase::AfterReadyToLock;
    Rig R;
    if (!BuildRig(S, Module, R, Error, Phase)) {
      return false;
    }
    for (MapRegion &Block : Map.Regions) {
      if (Block.Kind != RegionKind::Block) {
        continue;
      }
      PhaseVerdict &V = Block.Phases[P];
      if (Block.Start == 0) {
        V = PhaseVerdict{true, true, "EBX is 0"}; // refused before any check
        continue;
      }
      if (!R.Handler) {
        V.Reason = "the module registered no handler";
        if (Late) {
          Block.Reason = "the module registered no handler; the model: " + (Block.Reason.empty() ? "accepted" : Block.Reason);
        }
        continue;
      }
      // The model says only whether the value is safe to raise here.
      std::string Why = WhyNotRun(R, Block.Start, AskModel(R.Rules, Block.Start).Accepted);
      if (!Why.empty()) {
        V.Reason = "not raised (" + Why + ")";
        if (Late) {
          Block.Reason = "not raised (" + Why + "); the model: " + (Block.Reason.empty() ? "accepted" : Block.Reason);
        }
        continue;
      }
      if (R.M == nullptr && !BuildRig(S, Module, R, Error, Phase)) {
        return false;
      }
      Probe Got;
      RaiseOne(R, S.Platform, Block.Start, false, Got);
      for (const Finding &F : Got.Findings) {
        Map.Findings.push_back(Finding{F.Class, 0,
                                       "EBX " + Hex(Block.Start) + " " + MapPhaseName(Phase) + ": " + F.Text, F.Address, F.Length, F.Value});
      }
      if (!Got.Fault.empty()) {
        V.Reason = Got.Fault;
        if (Late) {
          Block.Reason = V.Reason;
        }
        R.M.reset();
        continue;
      }
      V = PhaseVerdict{true, !Got.Accepted, !Got.Lines.empty() ? Got.Lines.front() : Got.Accepted ? "" : "refused, with no line on the console"};
      if (Late) {
        Block.Refused = V.Refused;
        Block.Reason = V.Reason;
      }
    }
  }
  return true;
}

std::string SweepText(const SweepReport &R) {
  std::string Out =
      "Sweep of " + LineText(R.Scenario.empty() ? R.Source : R.Scenario) + " (" + LineText(R.Source) + ")\n  module: " + R.Module + "\n";
  Out += "  set up by " + R.Setup + "\n";
  Out += "  refusal lines: " + R.LinesNote + "\n";
  size_t EdgeValues = R.Points.size() - R.Random;
  Out += "  values: " + std::to_string(R.Points.size()) + " (" + std::to_string(EdgeValues) + " at " + std::to_string(R.Edges.size()) +
         " edges +-" + std::to_string(kSweepReach) + ", " + std::to_string(R.Random) + " random, seed " + std::to_string(R.Seed) + ")\n";
  Out += "  raised: " + std::to_string(R.Count(SweepVerdict::Accepted) + R.Count(SweepVerdict::Refused)) + " (" +
         std::to_string(R.Count(SweepVerdict::Accepted)) + " accepted, " + std::to_string(R.Count(SweepVerdict::Refused)) + " refused)\n";
  for (const auto &[Why, Count] : R.Skipped) {
    Out += "  not raised: " + std::to_string(Count) + ", " + Why + "\n";
  }
  for (const std::string &M : R.Mismatches) {
    Out += "  MISMATCH " + M + "\n";
  }
  char Line[160];
  std::snprintf(Line, sizeof Line, "\nSummary: %zu values, %zu mismatches\n", R.Points.size(), R.Mismatches.size());
  return Out + Line;
}

} // namespace emu::tool
