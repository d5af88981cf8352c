#include "WriteWatch.h"

#include "Core/MemoryLayout.h"
#include "FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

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
    // Subtracting after the lower-bound test keeps a span that ends at the top of the address
    // space from wrapping, as Base + Length could.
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
    mScratch.clear();
    for (const auto &Entry : mMachine.Memory().Snapshot().Pages) {
      if (Entry.first >= layout::kScratchBase && Entry.first < layout::kRamEnd) {
        mScratch.insert(Entry);
      }
    }
  }
  mKept = false;
  mSmramTables.resize(kTablesEnd - kTablesBase);
  // What was written since the last copy (the last input's pages and the
  // emulator's since) is all that can differ from it.
  const bool Tracked = Scan();
  if (!Tracked || !mCopied) {
    std::memcpy(mSmramTables.data(), reinterpret_cast<const void *>(kTablesBase), mSmramTables.size());
    mFilled.clear();
    for (uint64_t Page = kTablesBase; Page < kTablesEnd; Page += PhysicalMemory::kPageSize) {
      mFilled.push_back(Page);
    }
  } else {
    for (uint64_t Page : mWritten) {
      std::memcpy(mSmramTables.data() + (Page - kTablesBase), reinterpret_cast<const void *>(Page), PhysicalMemory::kPageSize);
      // Kept sorted as it grows: most inputs write pages filled already.
      auto At = std::lower_bound(mFilled.begin(), mFilled.end(), Page);
      if (At == mFilled.end() || *At != Page) {
        mFilled.insert(At, Page);
      }
    }
  }
  mCopied = Tracked;
  mWritten.clear();
}

void WriteWatch::Forget() {
  // The reset gave the pages back without a write the kernel reports: the
  // copy follows it, page by page, where it held anything.
  for (uint64_t Page : mFilled) {
    std::memset(mSmramTables.data() + (Page - kTablesBase), 0, PhysicalMemory::kPageSize);
  }
  mFilled.clear();
  mWritten.clear();
  // RAM was wiped too: the scratch reference is taken again.
  mKept = false;
}

bool WriteWatch::Scan() const {
  if (!writewatch::WrittenSmram(kTablesBase, kTablesEnd, mWritten)) {
    return false;
  }
  std::sort(mWritten.begin(), mWritten.end());
  mWritten.erase(std::unique(mWritten.begin(), mWritten.end()), mWritten.end());
  return true;
}

std::vector<MemoryChange> WriteWatch::WrittenOutside(std::initializer_list<Span> Allowed) const {
  std::vector<MemoryChange> Outside;
  auto Keep = [&](uint64_t Address, const uint8_t *Before, uint8_t After) {
    if (Inside(Address, Allowed)) {
      return;
    }
    MemoryChange *Last = Outside.empty() ? nullptr : &Outside.back();
    if (Last == nullptr || Last->Address + Last->After.size() != Address || Last->Before.empty() != (Before == nullptr)) {
      Outside.push_back(MemoryChange{Address, {}, {}});
      Last = &Outside.back();
    }
    if (Before != nullptr) {
      Last->Before.push_back(*Before);
    }
    Last->After.push_back(After);
  };
  Check(mMachine.Memory().EventWritesDropped() == 0, "the event's stores fit the write log");
  for (const writewatch::WriteRecord &R : mMachine.EventWrites()) {
    for (uint8_t I = 0; I < R.Width; ++I) {
      Keep(R.Address + I, nullptr, uint8_t(R.Value >> (8 * I)));
    }
  }
  const auto *Now = reinterpret_cast<const uint8_t *>(kTablesBase);
  auto Compare = [&](uint64_t From, uint64_t To) {
    constexpr uint64_t kChunk = 64;
    for (uint64_t At = From; At < To; At += kChunk) {
      if (std::memcmp(Now + At, mSmramTables.data() + At, kChunk) == 0) {
        continue;
      }
      for (uint64_t I = At; I < At + kChunk; ++I) {
        if (Now[I] != mSmramTables[I] && !CoreWrite(kTablesBase + I)) {
          Keep(kTablesBase + I, &mSmramTables[I], Now[I]);
        }
      }
    }
  };
  if (!mCopied || !Scan()) {
    Compare(0, mSmramTables.size());
    return Outside;
  }
  for (uint64_t Page : mWritten) {
    Compare(Page - kTablesBase, Page - kTablesBase + PhysicalMemory::kPageSize);
  }
  return Outside;
}

void WriteWatch::Release(Span Written) {
  // Nothing else was written (WrittenOutside says so): the span's own bytes
  // are all there is to put back.
  uint64_t Base = std::max(Written.Base, layout::kScratchBase);
  uint64_t End = std::min(Written.Base + Written.Length, layout::kRamEnd);
  // Goes page by page because mScratch holds separate page buffers; the first and last pieces may
  // be partial. A span wholly outside scratch RAM leaves Base at or above End, so nothing is
  // copied.
  for (uint64_t At = Base; At < End;) {
    uint64_t Page = At & ~(PhysicalMemory::kPageSize - 1);
    uint64_t Stop = std::min(End, Page + PhysicalMemory::kPageSize);
    auto It = mScratch.find(Page);
    // Unwritten in the reference: it read zero.
    static const uint8_t kZeros[PhysicalMemory::kPageSize] = {};
    const uint8_t *From = It != mScratch.end() ? It->second.data() + (At - Page) : kZeros;
    mMachine.Memory().Write(At, From, Stop - At);
    At = Stop;
  }
  mMachine.Memory().ResetOpenBus();
  mKept = true;
}

std::string FormatChanges(const std::vector<MemoryChange> &Changes) { return PhysicalMemory::Format(Changes); }

} // namespace emu::fuzz
