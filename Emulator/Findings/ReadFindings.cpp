#include "Findings/ReadFindings.h"

#include "Devices/RegisterWindow.h"
#include "Machine/Machine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

namespace emu::tool {
namespace {

constexpr uint64_t kBlockSize = 36;

bool In(uint64_t Byte, uint64_t Address, uint64_t Size) { return Byte >= Address && Byte - Address < Size; }

const MemorySpan *Find(uint64_t Byte, const std::vector<MemorySpan> &Spans) {
  for (const MemorySpan &S : Spans) {
    if (In(Byte, S.Address, S.Size)) {
      return &S;
    }
  }
  return nullptr;
}

bool InAny(uint64_t Byte, const std::vector<MemorySpan> &Spans) { return Find(Byte, Spans) != nullptr; }

// Tables the platform hands over while it boots; read at run time they are
// whatever the OS has put there since.
bool BootTime(EventKind Kind) { return Kind == EventKind::Load || Kind == EventKind::EndOfDxe; }

struct ByteFacts {
  unsigned Reads = 0;
  bool BeforeAccepted = false;
  bool Stray = false;
  const std::string *Through = nullptr; // a service that read it
};

// Runs of neighbouring bytes for which Pick gives a non-zero answer; a
// run's Times is the largest.
template <class Fn> void Runs(const std::map<uint64_t, ByteFacts> &Bytes, ReadFindingKind Kind, Fn &&Pick, std::vector<ReadFinding> &Out) {
  size_t Open = Out.size(); // the run being extended, or none
  for (const auto &[Byte, Facts] : Bytes) {
    unsigned Value = Pick(Facts);
    if (Value == 0) {
      Open = Out.size();
      continue;
    }
    if (Open < Out.size() && Out[Open].Address + Out[Open].Length == Byte) {
      ++Out[Open].Length;
      Out[Open].Times = std::max(Out[Open].Times, Value);
      continue;
    }
    ReadFinding F;
    F.Kind = Kind;
    F.Address = Byte;
    F.Length = 1;
    F.Times = Value;
    Out.push_back(F);
    Open = Out.size() - 1;
  }
}

std::string Bytes(uint64_t Length) { return std::to_string(Length) + (Length == 1 ? " byte" : " bytes"); }

} // namespace

ReadRules RulesFor(Machine &M, EventKind Kind, uint64_t Block, const std::vector<ServiceCall> &Calls) {
  ReadRules Rules;
  Rules.Kind = Kind;
  Rules.Block = Kind == EventKind::Smi ? Block : 0;
  Rules.ByCheck = M.BufferCheckWatched() || M.BufferCheckAbsent();
  if (Rules.ByCheck) {
    for (const BufferCheckCall &C : M.BufferChecks()) {
      if (Rules.Block != 0 && C.Returned && C.Accepted && C.Buffer <= Rules.Block && C.Length >= kBlockSize &&
          Rules.Block - C.Buffer <= C.Length - kBlockSize) {
        Rules.AcceptedAt = C.ReadsAtReturn;
        break;
      }
    }
  } else {
    for (const ServiceCall &C : Calls) {
      if (C.Service == "gSmst->SmmAllocatePool") {
        Rules.AcceptedAt = C.Sequence;
        break;
      }
    }
  }
  for (const HandedTable &T : M.Boot().Tables()) {
    bool Now = false;
    if (T.Call != 0) {
      for (const ServiceCall &C : Calls) {
        Now = Now || C.Sequence == T.Call;
      }
    } else {
      Now = BootTime(Kind);
    }
    if (Now) {
      Rules.Tables.push_back(MemorySpan{T.Address, T.Size, T.Name});
    } else {
      std::string When = T.Call != 0 ? ", which the platform handed over in another event"
                                     : ", which the platform hands over for the load and End-of-DXE only";
      Rules.OtherTables.push_back(MemorySpan{T.Address, T.Size, T.Name + When});
    }
  }
  if (M.Devices().Window() != nullptr) {
    Rules.Devices.push_back(MemorySpan{M.Devices().WindowBase(), RegisterWindow::kSize, "the register window"});
  }
  return Rules;
}

std::vector<ReadResult> EventReadLog(Machine &M, const std::vector<HandedPointer> &Handed) {
  const std::vector<writewatch::ReadRecord> Loads = M.EventReads();
  std::vector<ReadResult> Out;
  Out.reserve(Loads.size());
  size_t Next = 0; // the next handed pointer to place among the loads
  auto ServiceReads = [&](size_t Before) {
    for (; Next < Handed.size() && Handed[Next].LoadsBefore <= Before; ++Next) {
      const HandedPointer &H = Handed[Next];
      for (size_t At = 0; At < H.Read.size(); At += 8) {
        const unsigned Width = unsigned(std::min<size_t>(8, H.Read.size() - At));
        uint64_t Value = 0;
        std::memcpy(&Value, H.Read.data() + At, Width);
        Out.push_back(ReadResult{H.Address + At, Width, Value, H.Call - 1, H.Service});
      }
    }
  };
  for (size_t N = 0; N < Loads.size(); ++N) {
    const writewatch::ReadRecord &R = Loads[N];
    ServiceReads(N);
    Out.push_back(ReadResult{R.Address, R.Width, R.Value, R.Calls, {}});
  }
  ServiceReads(SIZE_MAX);
  return Out;
}

std::vector<ReadFinding> FindReadFindings(const ReadRules &Rules, const std::vector<ReadResult> &Reads) {
  std::map<uint64_t, ByteFacts> Bytes;
  // Outside an SMI only a stray byte counts, and none of a handed table is:
  // a table read whole (a large GCD map or attributes table) costs no map.
  const bool StrayOnly = Rules.Kind != EventKind::Smi;
  size_t Loads = 0; // the module's own, before this read: what the check's entry and return count
  for (const ReadResult &R : Reads) {
    const size_t Index = R.Service.empty() ? Loads++ : Loads;
    const MemorySpan *Table = StrayOnly ? Find(R.Address, Rules.Tables) : nullptr;
    if (Table != nullptr && R.Width <= Table->Size - (R.Address - Table->Address)) {
      continue;
    }
    const bool Early = !Rules.AcceptedAt || (Rules.ByCheck ? Index < *Rules.AcceptedAt : R.Calls < *Rules.AcceptedAt);
    for (uint64_t Byte = R.Address; Byte < R.Address + R.Width; ++Byte) {
      if (InAny(Byte, Rules.Devices)) {
        continue;
      }
      ByteFacts &F = Bytes[Byte];
      ++F.Reads;
      if (!R.Service.empty()) {
        F.Through = &R.Service;
      }
      bool InBlock = Rules.Block != 0 && In(Byte, Rules.Block, kBlockSize);
      if (InBlock) {
        F.BeforeAccepted = F.BeforeAccepted || Early;
      } else {
        F.Stray = F.Stray || !InAny(Byte, Rules.Tables);
      }
    }
  }
  auto Twice = [](const ByteFacts &F) { return F.Reads >= 2 ? F.Reads : 0u; };
  auto Early = [](const ByteFacts &F) { return F.BeforeAccepted ? 1u : 0u; };
  auto Stray = [](const ByteFacts &F) { return F.Stray ? 1u : 0u; };
  std::vector<ReadFinding> Out;
  if (Rules.Kind == EventKind::Smi) {
    Runs(Bytes, ReadFindingKind::DoubleFetch, Twice, Out);
    for (ReadFinding &F : Out) {
      for (uint64_t Byte = F.Address; Byte < F.Address + F.Length && F.Through.empty(); ++Byte) {
        if (const std::string *By = Bytes[Byte].Through) {
          F.Through = *By;
        }
      }
    }
  }
  size_t Before = Out.size();
  Runs(Bytes, ReadFindingKind::BeforeAccepted, Early, Out);
  for (size_t I = Before; I < Out.size(); ++I) {
    Out[I].Accepted = Rules.AcceptedAt.has_value();
  }
  Before = Out.size();
  Runs(Bytes, ReadFindingKind::NeverHandedOver, Stray, Out);
  for (size_t I = Before; I < Out.size(); ++I) {
    if (const MemorySpan *Table = Find(Out[I].Address, Rules.OtherTables)) {
      Out[I].Table = Table->Name;
    }
  }
  return Out;
}

std::string ReadFindingText(const ReadFinding &F) {
  std::string At = "the module read " + Bytes(F.Length) + " at " + Hex(F.Address, 8);
  switch (F.Kind) {
  case ReadFindingKind::DoubleFetch:
    return At + (F.Times == 2 ? " twice" : " " + std::to_string(F.Times) + " times") + " in one SMI" +
           (F.Through.empty() ? "" : ", once through " + F.Through) + ": a double fetch (the caller can change them between the reads)";
  case ReadFindingKind::BeforeAccepted:
    return At + (F.Accepted ? ", in its request block, before SmmIsBufferOutsideSmmValid accepted the block"
                            : ", in a request block SmmIsBufferOutsideSmmValid never accepted");
  case ReadFindingKind::NeverHandedOver: break;
  }
  if (!F.Table.empty()) {
    return At + ", in " + F.Table;
  }
  return At + ", outside SMRAM, the accepted request block and every table the platform handed over for the event";
}

} // namespace emu::tool
