#include "Findings/Acceptance.h"

#include "Core/MemoryLayout.h"

#include <algorithm>

namespace emu::tool {
namespace {

constexpr uint64_t kBlockSize = 36;
constexpr uint64_t kSuccess = 0;

std::string Bytes(uint64_t N) { return std::to_string(N) + (N == 1 ? " byte" : " bytes"); }

// Bytes of [Block, Block + 36) an access of Width bytes at Address covers.
uint64_t Covered(uint64_t Address, uint64_t Width, uint64_t Block) {
  uint64_t Low = std::max(Address, Block);
  uint64_t High = std::min(Address + Width, Block + kBlockSize);
  return High > Low ? High - Low : 0;
}

std::string Refusal(const EventResult &E, uint64_t Ebx) {
  if (Ebx == 0) {
    return "EBX is 0, which names no block";
  }
  std::string Why = "the platform's rules refuse the block at " + Hex(Ebx, 8);
  if (E.Model->LineKnown && !E.Model->Line.empty()) {
    Why += " (\"" + E.Model->Line + "\")";
  }
  return Why;
}

Finding OnBlock(const char *Class, const EventResult &E, uint64_t Ebx, std::string Text) {
  Finding F;
  F.Class = Class;
  F.Event = E.Index;
  F.Text = std::move(Text);
  F.Address = Ebx;
  F.Length = kBlockSize;
  return F;
}

void RefusedBlock(const EventResult &E, std::vector<Finding> &Out) {
  const uint64_t Ebx = E.Rbx & 0xFFFFFFFFull;
  const std::string Why = Refusal(E, Ebx);
  uint64_t Read = 0, Reads = 0;
  for (const ReadResult &R : E.Reads) {
    if (uint64_t N = Covered(R.Address, R.Width, Ebx)) {
      Read += N;
      ++Reads;
    }
  }
  if (Reads != 0) {
    Out.push_back(OnBlock("refused-block-read", E, Ebx,
                          "the module read " + Bytes(Read) + " of its request block in " + std::to_string(Reads) +
                              (Reads == 1 ? " load" : " loads") + ", but " + Why));
  }
  uint64_t Stored = 0;
  for (const WriteResult &W : E.Writes) {
    Stored += Covered(W.Address, W.Width, Ebx);
  }
  // A block the log cannot see (SMRAM, the register window) shows in its
  // bytes; but over the machine's own SMRAM tables and the image's pages,
  // which the SMM core and the module's own data change in every SMI, only
  // a store the log saw counts.
  bool Changed = E.Block.has_value() && E.Block->Written;
  if (E.Block.has_value() && !Changed) {
    for (size_t N = 0; N < E.Block->Before.size() && N < E.Block->After.size(); ++N) {
      const uint64_t At = E.Block->Address + N;
      if (E.Block->Before[N] != E.Block->After[N] && !(At >= layout::kSmst && At < layout::kSmmImageEnd)) {
        Changed = true;
        break;
      }
    }
  }
  if (Stored != 0 || Changed) {
    Out.push_back(OnBlock("refused-block-written", E, Ebx,
                          "the module " + (Stored != 0 ? "wrote " + Bytes(Stored) + " of" : std::string("changed")) +
                              " its request block, but " + Why));
  }
  if (E.Status.has_value() && *E.Status == kSuccess) {
    Out.push_back(OnBlock("refused-block-success", E, Ebx, "the SMI answered Success, but " + Why + ": it must answer Invalid Parameter"));
  }
}

// Only SMRAM is the handler's own during an SMI: what a service is pointed
// at elsewhere, the caller can change while the service uses it.
void HandedOutside(const EventResult &E, std::vector<Finding> &Out) {
  for (const HandedResult &H : E.Handed) {
    Finding F;
    F.Class = "service-pointer-outside-smram";
    F.Event = E.Index;
    F.Text = "the module handed " + H.Service + " its " + H.Argument + " at " + Hex(H.Address, 8) +
             (H.Length != 0 ? " (" + Bytes(H.Length) + ")" : std::string()) + ", outside SMRAM";
    F.Address = H.Address;
    F.Length = H.Length;
    Out.push_back(std::move(F));
  }
}

} // namespace

std::vector<Finding> AcceptanceEvent(const Scenario &, const RunResult &R, size_t I) {
  const EventResult &E = R.Events[I];
  std::vector<Finding> Out;
  if (E.Kind == EventKind::Smi && E.Ran && E.Handled && E.Model.has_value() && !E.Model->Accepted) {
    RefusedBlock(E, Out);
  }
  if (E.Kind == EventKind::Smi && E.Ran) {
    HandedOutside(E, Out);
  }
  return Out;
}

} // namespace emu::tool
