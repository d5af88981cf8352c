// A pool allocator carved from a window of emulated memory: the SMM pool in
// SMRAM, the boot-services pool in normal RAM. Bookkeeping stays on the host
// side, where the module cannot overwrite it; each block is fenced by guard
// bytes in emulated memory, checked when it is freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct PoolStats {
  uint64_t Outstanding = 0;      // blocks allocated and not freed
  uint64_t OutstandingBytes = 0; // bytes asked for by those blocks
  uint64_t TotalAllocations = 0;
  uint64_t TotalBytes = 0;
  uint64_t PeakBytes = 0;
  uint64_t Frees = 0;
};

class Pool {
public:
  static constexpr uint64_t kAlignment = 8;
  static constexpr uint64_t kGuardBytes = 8;
  static constexpr uint8_t kGuardFill = 0xFD;
  static constexpr uint8_t kFreshFill = 0xAF;
  static constexpr uint8_t kFreedFill = 0xDD;

  Pool(std::string Name, uint64_t Base, uint64_t Size);

  // 0 when the window is exhausted. A zero-byte request gets a block of its
  // own, so every pointer handed out is unique.
  uint64_t Allocate(uint64_t Size);
  enum class FreeResult { Freed, Corrupted, Unknown };
  // Corrupted: freed, and a heap corruption was recorded.
  FreeResult Free(uint64_t Address);

  // Whole pages, page-aligned, as a core takes them for an image it loads:
  // kept apart from the blocks and their statistics, since the module did
  // not ask for them. 0 when no free span holds them.
  uint64_t AllocatePages(uint64_t Pages);
  bool FreePages(uint64_t Address);

  bool Owns(uint64_t Address) const { return FindBlock(Address) != nullptr; }
  // Size asked for by the live block at Address, or -1.
  int64_t BlockSize(uint64_t Address) const;
  bool Contains(uint64_t Address) const { return Address >= mBase && Address < mBase + mSize; }

  const PoolStats &Stats() const { return mStats; }
  const std::vector<std::string> &Corruptions() const { return mCorruptions; }
  const std::string &Name() const { return mName; }
  uint64_t Base() const { return mBase; }
  uint64_t Size() const { return mSize; }

private:
  struct Block {
    uint64_t User;  // the address handed out
    uint64_t Start; // of the whole span, guards included
    uint64_t Span;
    uint64_t Size;
  };
  struct Extent {
    uint64_t Start;
    uint64_t Length;
  };
  const Block *FindBlock(uint64_t Address) const;
  bool CheckGuards(const Block &B);
  void Release(uint64_t Start, uint64_t Span);

  std::string mName;
  uint64_t mBase;
  uint64_t mSize;
  // Sorted vectors rather than node containers: once their capacity has
  // grown, an allocation or free costs no host allocation at all.
  std::vector<Extent> mFree;  // address order, never two adjacent
  std::vector<Block> mBlocks; // by user address
  std::vector<Extent> mPages; // from AllocatePages, by start
  PoolStats mStats;
  std::vector<std::string> mCorruptions;
};

} // namespace emu
