#include "WriteWatch.h"

#include "Core/MemoryLayout.h"

#include <cstddef>
#include <cstring>
#include <sys/mman.h>

namespace emu::fuzz {

namespace {

constexpr uint64_t kTablesBase = layout::kSmst;
constexpr uint64_t kTablesEnd = layout::kSmmPool;
// What the SMM core itself writes on entry to every SMI: the software-SMI
// context and the SMST's executing CPU.
constexpr Span kCoreWrites[] = {
    {layout::kSwContext, layout::kSwContextSize + sizeof(uint64_t) - layout::kSwContext},
    {layout::kSmst + offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu), sizeof(UINTN)},
};

bool CoreWrite(uint64_t Address) {
  for (const Span &S : kCoreWrites) {
    if (Address >= S.Base && Address - S.Base < S.Length) {
      return true;
    }
  }
  return false;
}

bool Inside(uint64_t Address, std::initializer_list<Span> Allowed) {
  for (const Span &S : Allowed) {
    if (Address >= S.Base && Address - S.Base < S.Length) {
      return true;
    }
  }
  return false;
}

} // namespace

void WriteWatch::Begin() {
  if (!mKept) {
    mBefore = mMachine.Memory().Snapshot();
  }
  mKept = false;
  mSmramTables.resize(kTablesEnd - kTablesBase);
  std::memcpy(mSmramTables.data(), reinterpret_cast<const void *>(kTablesBase), mSmramTables.size());
}

std::vector<MemoryChange> WriteWatch::WrittenOutside(std::initializer_list<Span> Allowed) const {
  std::vector<MemoryChange> Outside;
  auto Keep = [&](uint64_t Address, uint8_t Before, uint8_t After) {
    if (Inside(Address, Allowed)) {
      return;
    }
    if (!Outside.empty() && Outside.back().Address + Outside.back().After.size() == Address) {
      Outside.back().Before.push_back(Before);
      Outside.back().After.push_back(After);
    } else {
      Outside.push_back(MemoryChange{Address, {Before}, {After}});
    }
  };
  for (const MemoryChange &C : mMachine.Memory().Diff(mBefore)) {
    for (size_t I = 0; I < C.After.size(); ++I) {
      Keep(C.Address + I, C.Before[I], C.After[I]);
    }
  }
  const auto *Now = reinterpret_cast<const uint8_t *>(kTablesBase);
  constexpr uint64_t kChunk = 64;
  for (uint64_t At = 0; At < mSmramTables.size(); At += kChunk) {
    if (std::memcmp(Now + At, mSmramTables.data() + At, kChunk) == 0) {
      continue;
    }
    for (uint64_t I = At; I < At + kChunk; ++I) {
      if (Now[I] != mSmramTables[I] && !CoreWrite(kTablesBase + I)) {
        Keep(kTablesBase + I, mSmramTables[I], Now[I]);
      }
    }
  }
  return Outside;
}

void WriteWatch::Release(Span Written) {
  uint64_t First = Written.Base & ~(PhysicalMemory::kPageSize - 1);
  uint64_t End = (Written.Base + Written.Length + PhysicalMemory::kPageSize - 1) & ~(PhysicalMemory::kPageSize - 1);
  for (uint64_t Page = First; Page < End; Page += PhysicalMemory::kPageSize) {
    if (Page < layout::kScratchBase || Page + PhysicalMemory::kPageSize > layout::kRamEnd) {
      continue;
    }
    auto It = mBefore.Pages.find(Page);
    if (It != mBefore.Pages.end()) {
      mMachine.Memory().Write(Page, It->second.data(), PhysicalMemory::kPageSize);
    } else {
      // Not resident in the reference: it read zero, and does again once given back.
      writewatch::ZeroRam(Page, PhysicalMemory::kPageSize);
    }
  }
  mMachine.Memory().ResetOpenBus();
  mKept = true;
}

std::string FormatChanges(const std::vector<MemoryChange> &Changes) { return PhysicalMemory::Format(Changes); }

} // namespace emu::fuzz
