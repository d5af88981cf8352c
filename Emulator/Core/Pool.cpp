#include "Core/Pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// Pool addresses are used directly as host pointers, so the range must be mapped and writable
// before the first Allocate.
uint8_t *At(uint64_t Address) { return reinterpret_cast<uint8_t *>(Address); }

// Alignment must be a power of two: RoundUp(0x1001, 0x1000) gives 0x2000.
uint64_t RoundUp(uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

constexpr uint64_t Splat(uint8_t Value) { return 0x0101010101010101ull * Value; }

// Length (8 to 16) bytes of Value at Bytes: two words, overlapping.
bool IsRun(const uint8_t *Bytes, uint8_t Value, uint64_t Length) {
  uint64_t First;
  uint64_t Last;
  std::memcpy(&First, Bytes, 8);
  std::memcpy(&Last, Bytes + Length - 8, 8);
  return First == Splat(Value) && Last == Splat(Value);
}

} // namespace

Pool::Pool(std::string Name, uint64_t Base, uint64_t Size) : mName(std::move(Name)), mBase(Base), mSize(Size) {
  if (Size != 0) {
    mFree.push_back(Extent{Base, Size});
  }
}

const Pool::Block *Pool::FindBlock(uint64_t Address) const {
  auto It = std::lower_bound(mBlocks.begin(), mBlocks.end(), Address, [](const Block &B, uint64_t A) { return B.User < A; });
  return It != mBlocks.end() && It->User == Address ? &*It : nullptr;
}

// Returns 0 when no extent is long enough. The first test also keeps a huge Size from wrapping the
// Span sum. A zero-byte request still gets guards and an address of its own.
uint64_t Pool::Allocate(uint64_t Size) {
  if (Size > mSize) {
    return 0;
  }
  // The trailing guard absorbs the rounding, so even a one-byte overrun is seen.
  uint64_t Span = kGuardBytes + RoundUp(Size + kGuardBytes, kAlignment);
  for (auto It = mFree.begin(); It != mFree.end(); ++It) {
    if (It->Length < Span) {
      continue;
    }
    uint64_t Start = It->Start;
    if (It->Length == Span) {
      mFree.erase(It);
    } else {
      It->Start += Span;
      It->Length -= Span;
    }
    uint64_t User = Start + kGuardBytes;
    std::memset(At(Start), kGuardFill, kGuardBytes);
    std::memset(At(User), kFreshFill, Size);
    std::memset(At(User + Size), kGuardFill, Start + Span - (User + Size));
    auto Slot = std::lower_bound(mBlocks.begin(), mBlocks.end(), User, [](const Block &B, uint64_t A) { return B.User < A; });
    mBlocks.insert(Slot, Block{User, Start, Span, Size});
    ++mStats.Outstanding;
    mStats.OutstandingBytes += Size;
    ++mStats.TotalAllocations;
    mStats.TotalBytes += Size;
    mStats.PeakBytes = std::max(mStats.PeakBytes, mStats.OutstandingBytes);
    return User;
  }
  return 0;
}

bool Pool::CheckGuards(const Block &B) {
  static_assert(kGuardBytes == 8 && kAlignment == 8, "a block's guards are a word before it and 8 to 15 bytes after it");
  const uint8_t *Bytes = At(B.Start);
  uint64_t TailStart = B.User + B.Size - B.Start;
  if (IsRun(Bytes, kGuardFill, kGuardBytes) && IsRun(Bytes + TailStart, kGuardFill, B.Span - TailStart)) {
    return true;
  }
  // Name the first bad guard byte, leading ones first.
  uint64_t Bad = 0;
  while (Bad < kGuardBytes && Bytes[Bad] == kGuardFill) {
    ++Bad;
  }
  if (Bad == kGuardBytes) {
    for (Bad = TailStart; Bytes[Bad] == kGuardFill; ++Bad) {
    }
  }
  char Line[160];
  std::snprintf(Line, sizeof Line, "%s: heap corruption: block 0x%llx (%llu bytes): guard byte %s at 0x%llx is 0x%02x", mName.c_str(),
                static_cast<unsigned long long>(B.User), static_cast<unsigned long long>(B.Size), Bad < kGuardBytes ? "before" : "after",
                static_cast<unsigned long long>(B.Start + Bad), Bytes[Bad]);
  mCorruptions.push_back(Line);
  return false;
}

Pool::FreeResult Pool::Free(uint64_t Address) {
  const Block *Found = FindBlock(Address);
  if (Found == nullptr) {
    return FreeResult::Unknown;
  }
  // Copied because the erase invalidates Found. The guards must be checked before the fill below
  // overwrites them.
  Block B = *Found;
  mBlocks.erase(mBlocks.begin() + (Found - mBlocks.data()));
  bool Intact = CheckGuards(B);
  std::memset(At(B.Start), kFreedFill, B.Span);
  --mStats.Outstanding;
  mStats.OutstandingBytes -= B.Size;
  ++mStats.Frees;

  Release(B.Start, B.Span);
  return Intact ? FreeResult::Freed : FreeResult::Corrupted;
}

// Page runs get no guards, no fill and no entry in mStats. The limit on Pages also keeps the
// multiplication from overflowing.
uint64_t Pool::AllocatePages(uint64_t Pages) {
  constexpr uint64_t kPage = 0x1000;
  if (Pages == 0 || Pages > mSize / kPage) {
    return 0;
  }
  uint64_t Span = Pages * kPage;
  for (auto It = mFree.begin(); It != mFree.end(); ++It) {
    uint64_t Start = RoundUp(It->Start, kPage);
    uint64_t End = It->Start + It->Length;
    // Rounding up can carry Start past a short extent's end, where End - Start would wrap to a
    // huge length.
    if (Start >= End || End - Start < Span) {
      continue;
    }
    uint64_t Before = It->Start;
    // Puts the unused tail back first, then the head before it, to keep the list sorted. Two pages
    // from [0x1800, 0x5000) take 0x2000 to 0x4000 and leave [0x1800, 0x2000) and [0x4000, 0x5000).
    It = mFree.erase(It);
    if (Start + Span != End) {
      It = mFree.insert(It, Extent{Start + Span, End - (Start + Span)});
    }
    if (Start != Before) {
      mFree.insert(It, Extent{Before, Start - Before});
    }
    auto Slot = std::lower_bound(mPages.begin(), mPages.end(), Start, [](const Extent &E, uint64_t A) { return E.Start < A; });
    mPages.insert(Slot, Extent{Start, Span});
    return Start;
  }
  return 0;
}

// Takes only the first address of a run and frees the whole run; another address returns false and
// changes nothing.
bool Pool::FreePages(uint64_t Address) {
  auto It = std::lower_bound(mPages.begin(), mPages.end(), Address, [](const Extent &E, uint64_t A) { return E.Start < A; });
  if (It == mPages.end() || It->Start != Address) {
    return false;
  }
  uint64_t Span = It->Length;
  mPages.erase(It);
  Release(Address, Span);
  return true;
}

// Keeps free extents from touching, so a large request is not refused over space split in two.
// Releasing 0x2000 to 0x3000 between [0x1000, 0x2000) and [0x3000, 0x4000) leaves one extent of
// 0x3000 bytes.
void Pool::Release(uint64_t Start, uint64_t Span) {
  auto Next = std::lower_bound(mFree.begin(), mFree.end(), Start, [](const Extent &E, uint64_t A) { return E.Start < A; });
  bool JoinsNext = Next != mFree.end() && Start + Span == Next->Start;
  bool JoinsPrev = Next != mFree.begin() && std::prev(Next)->Start + std::prev(Next)->Length == Start;
  if (JoinsPrev && JoinsNext) {
    std::prev(Next)->Length += Span + Next->Length;
    mFree.erase(Next);
  } else if (JoinsPrev) {
    std::prev(Next)->Length += Span;
  } else if (JoinsNext) {
    Next->Start = Start;
    Next->Length += Span;
  } else {
    mFree.insert(Next, Extent{Start, Span});
  }
}

// Gives the size asked for, without guards. Unknown addresses and page runs give -1, since 0 is a
// valid block size.
int64_t Pool::BlockSize(uint64_t Address) const {
  const Block *B = FindBlock(Address);
  return B == nullptr ? -1 : int64_t(B->Size);
}

} // namespace emu
