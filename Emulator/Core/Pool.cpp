#include "Core/Pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

uint8_t *At(uint64_t Address) { return reinterpret_cast<uint8_t *>(Address); }

uint64_t RoundUp(uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

} // namespace

Pool::Pool(std::string Name, uint64_t Base, uint64_t Size) : mName(std::move(Name)), mBase(Base), mSize(Size) {
  if (Size != 0) {
    mFree.emplace(Base, Size);
  }
}

uint64_t Pool::Allocate(uint64_t Size) {
  if (Size > mSize) {
    return 0;
  }
  // The trailing guard absorbs the rounding, so even a one-byte overrun is seen.
  uint64_t Span = kGuardBytes + RoundUp(Size + kGuardBytes, kAlignment);
  for (auto It = mFree.begin(); It != mFree.end(); ++It) {
    if (It->second < Span) {
      continue;
    }
    uint64_t Start = It->first;
    uint64_t Left = It->second - Span;
    mFree.erase(It);
    if (Left != 0) {
      mFree.emplace(Start + Span, Left);
    }
    uint64_t User = Start + kGuardBytes;
    std::memset(At(Start), kGuardFill, kGuardBytes);
    std::memset(At(User), kFreshFill, Size);
    std::memset(At(User + Size), kGuardFill, Start + Span - (User + Size));
    mBlocks.emplace(User, Block{Start, Span, Size});
    ++mStats.Outstanding;
    mStats.OutstandingBytes += Size;
    ++mStats.TotalAllocations;
    mStats.TotalBytes += Size;
    mStats.PeakBytes = std::max(mStats.PeakBytes, mStats.OutstandingBytes);
    return User;
  }
  return 0;
}

bool Pool::CheckGuards(uint64_t Address, const Block &B) {
  const uint8_t *Bytes = At(B.Start);
  uint64_t TailStart = Address + B.Size - B.Start;
  for (uint64_t N = 0; N < B.Span; ++N) {
    bool Guard = N < kGuardBytes || N >= TailStart;
    if (Guard && Bytes[N] != kGuardFill) {
      char Line[160];
      std::snprintf(Line, sizeof Line, "%s: heap corruption: block 0x%llx (%llu bytes): guard byte %s at 0x%llx is 0x%02x", mName.c_str(),
                    static_cast<unsigned long long>(Address), static_cast<unsigned long long>(B.Size), N < kGuardBytes ? "before" : "after",
                    static_cast<unsigned long long>(B.Start + N), Bytes[N]);
      mCorruptions.push_back(Line);
      return false;
    }
  }
  return true;
}

Pool::FreeResult Pool::Free(uint64_t Address) {
  auto It = mBlocks.find(Address);
  if (It == mBlocks.end()) {
    return FreeResult::Unknown;
  }
  Block B = It->second;
  mBlocks.erase(It);
  bool Intact = CheckGuards(Address, B);
  std::memset(At(B.Start), kFreedFill, B.Span);
  --mStats.Outstanding;
  mStats.OutstandingBytes -= B.Size;
  ++mStats.Frees;

  Release(B.Start, B.Span);
  return Intact ? FreeResult::Freed : FreeResult::Corrupted;
}

uint64_t Pool::AllocatePages(uint64_t Pages) {
  constexpr uint64_t kPage = 0x1000;
  if (Pages == 0 || Pages > mSize / kPage) {
    return 0;
  }
  uint64_t Span = Pages * kPage;
  for (auto It = mFree.begin(); It != mFree.end(); ++It) {
    uint64_t Start = RoundUp(It->first, kPage);
    uint64_t End = It->first + It->second;
    if (Start >= End || End - Start < Span) {
      continue;
    }
    uint64_t Before = It->first;
    mFree.erase(It);
    if (Start != Before) {
      mFree.emplace(Before, Start - Before);
    }
    if (Start + Span != End) {
      mFree.emplace(Start + Span, End - (Start + Span));
    }
    mPages.emplace(Start, Span);
    return Start;
  }
  return 0;
}

bool Pool::FreePages(uint64_t Address) {
  auto It = mPages.find(Address);
  if (It == mPages.end()) {
    return false;
  }
  uint64_t Span = It->second;
  mPages.erase(It);
  Release(Address, Span);
  return true;
}

void Pool::Release(uint64_t Start, uint64_t Span) {
  auto [Slot, Inserted] = mFree.emplace(Start, Span);
  (void)Inserted;
  auto Next = std::next(Slot);
  if (Next != mFree.end() && Slot->first + Slot->second == Next->first) {
    Slot->second += Next->second;
    mFree.erase(Next);
  }
  if (Slot != mFree.begin()) {
    auto Prev = std::prev(Slot);
    if (Prev->first + Prev->second == Slot->first) {
      Prev->second += Slot->second;
      mFree.erase(Slot);
    }
  }
}

int64_t Pool::BlockSize(uint64_t Address) const {
  auto It = mBlocks.find(Address);
  return It == mBlocks.end() ? -1 : int64_t(It->second.Size);
}

} // namespace emu
