#include "BufferModel.h"

#include "MemoryMap.h"
#include "Model/BufferRules.h"

#include <cstdio>

namespace emu::tool {
namespace {

constexpr uint64_t kBlockSize = 36;
constexpr uint64_t kUntestedMask = 0x0700000000000000ull;
constexpr uint64_t kUntestedValue = 0x0300000000000000ull;

// %lx as the firmware kit's print library gives it: upper-case digits.
std::string Lx(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(V));
  return Text;
}

} // namespace

ModelAnswer AskModel(const PlatformConfig &P, const Delivered &D, uint64_t Ebx) {
  BufferRuleInput In;
  In.MaximumAddress = AddressLimitFor(P);
  In.SmramMapKnown = P.Protocols.SmmAccess2;
  for (const EFI_SMRAM_DESCRIPTOR &R : P.Smram) {
    In.Smram.push_back(Region{R.CpuStart, R.PhysicalSize});
  }
  In.ReadyToLock = D.ReadyToLock;
  if (D.EndOfDxe && D.GcdMap) {
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &G : P.Gcd) {
      if (G.GcdMemoryType == EfiGcdMemoryTypeReserved && (G.Capabilities & kUntestedMask) == kUntestedValue) {
        In.Untested.push_back(Region{G.BaseAddress, G.Length});
      }
    }
  }
  if (D.EndOfDxe && P.MemoryAttributesTable.has_value() && !P.MemoryAttributesTable->Raw.has_value()) {
    for (const EFI_MEMORY_DESCRIPTOR &M : P.MemoryAttributesTable->Entries) {
      if ((M.Type == EfiRuntimeServicesCode || M.Type == EfiRuntimeServicesData) && (M.Attribute & EFI_MEMORY_RO) != 0) {
        In.ReadOnlyRuntime.push_back(Region{M.PhysicalStart, static_cast<unsigned __int128>(M.NumberOfPages) * 4096});
      }
    }
  }
  BufferRuling Ruling = RuleOnBuffer(In, Ebx, kBlockSize);
  ModelAnswer A;
  A.Accepted = Ruling.Verdict == BufferVerdict::Accepted;
  const std::string Buffer = "Buffer (" + Lx(Ebx) + ") - Length (" + Lx(kBlockSize) + ")";
  switch (Ruling.Verdict) {
  case BufferVerdict::Accepted: break;
  case BufferVerdict::Overflow:
    A.Line = "SmmIsBufferOutsideSmmValid: Overflow: " + Buffer + ", MaximumSupportAddress (" + Lx(In.MaximumAddress) + ")";
    break;
  case BufferVerdict::Smram:
    A.Line = "SmmIsBufferOutsideSmmValid: Overlap: " + Buffer + ", CpuStart (" + Lx(P.Smram[Ruling.RegionIndex].CpuStart) +
             ") - PhysicalSize (" + Lx(P.Smram[Ruling.RegionIndex].PhysicalSize) + ")";
    break;
  case BufferVerdict::Untested: A.Line = "SmmIsBufferOutsideSmmValid: In Untested Memory Region: " + Buffer; break;
  case BufferVerdict::ReadOnlyRuntime: A.Line = "SmmIsBufferOutsideSmmValid: In RuntimeCode Region: " + Buffer; break;
  case BufferVerdict::NoSmramMap: A.LineKnown = false; break;
  }
  return A;
}

} // namespace emu::tool
