// The emulated physical address space, at host addresses equal to physical
// addresses, because the module casts physical addresses to pointers.
//
//   [0x1000_0000, 0x3000_0000)  normal RAM
//   [0x7F00_0000, 0x7F80_0000)  SMRAM
//   every other page in [64 KiB, 4 GiB + 1 MiB) that the host leaves free:
//                               open bus, reads all ones; a write lands in a
//                               private copy that Reset() throws away
//
// The windows are mapped once per process, when the first owner is built;
// the open bus is only reserved then, and each page is backed on its first
// touch (Memory/OpenBus.h). Every machine resets the windows. MMIO
// devices attach per machine and are reached only through MmioRead/MmioWrite
// (the module's IoLib goes through them); a plain load from a device's range
// sees whatever backs the address.
#pragma once

#include "Bus/AccessTrace.h"
#include "Core/MemoryLayout.h"
#include "Bus/IoDevice.h"
#include "Bus/VirtualClock.h"
#include "Memory/WriteWatch.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace emu {

// Before is empty where only the bytes stored are known.
struct MemoryChange {
  uint64_t Address;
  std::vector<uint8_t> Before;
  std::vector<uint8_t> After;
};

// The pages of normal RAM and the open bus written since the last reset.
struct MemorySnapshot {
  std::map<uint64_t, std::vector<uint8_t>> Pages; // page address -> 4 KiB
};

class PhysicalMemory {
public:
  static constexpr uint64_t kPageSize = 0x1000;
  static constexpr uint64_t kRamBase = layout::kRamBase;
  static constexpr uint64_t kRamEnd = layout::kRamEnd;
  static constexpr uint64_t kSmramBase = layout::kSmramBase;
  static constexpr uint64_t kSmramEnd = layout::kSmramEnd;
  static constexpr uint64_t kOpenBusBase = layout::kOpenBusBase;
  static constexpr uint64_t kOpenBusEnd = layout::kOpenBusEnd;
  static constexpr uint64_t kMmioAccessCostNs = 200;

  // Maps the windows if needed and resets them: every owner starts clean.
  PhysicalMemory(VirtualClock &Clock, AccessTrace &Trace);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory &) = delete;
  PhysicalMemory &operator=(const PhysicalMemory &) = delete;

  // Maps the windows if this process has not yet; throws std::runtime_error
  // if the RAM windows cannot be placed.
  static void EnsureMapped();

  // True when every byte of [Address, Address + Length) is backed in this
  // build (RAM, SMRAM or open bus); maps the windows if need be. Callers
  // refuse to hand the module any other address.
  static bool IsEmulated(uint64_t Address, uint64_t Length);
  static bool IsRam(uint64_t Address, uint64_t Length);
  static bool IsSmram(uint64_t Address, uint64_t Length);

  // Zeroes RAM and SMRAM, restores the open bus, detaches every device.
  void Reset();
  // The same with the trapped ranges left trapped, for a machine that
  // resets to a new platform.
  void ResetKeepingTraps();
  // Restores the open bus alone, for a long run on one machine (a fuzzer)
  // that must not collect the pages its inputs touch.
  void ResetOpenBus();

  // Back doors for tests and the tool; false, touching nothing, when any
  // byte is not emulated.
  bool Read(uint64_t Address, void *Out, size_t Length) const;
  bool Write(uint64_t Address, const void *Data, size_t Length);
  uint32_t Read32(uint64_t Address) const;
  bool Write32(uint64_t Address, uint32_t Value);

  // Both touch only the pages written since the last reset.
  MemorySnapshot Snapshot() const;
  // Byte ranges of normal RAM and the open bus that differ from Before.
  std::vector<MemoryChange> Diff(const MemorySnapshot &Before) const;

  // An event of the machine (Event from 1): from BeginEvent to EndEvent
  // every store the module makes to normal RAM or the open bus is logged,
  // unchanged values included, apart from the emulator's own (see
  // Memory/WriteWatch.h). Nested calls belong to the outer event.
  void BeginEvent(uint32_t Event);
  void EndEvent();
  // What the next event is handed (a register's value, a pointer): where
  // loads are watched by faults, that event closes to loads all of RAM but,
  // of the open bus, only the pages these name (and the page after each,
  // for what crosses) and those the module loaded from or stored to in
  // earlier events, instead of every backed page. Loads elsewhere in the
  // open bus go unlogged.
  void HandOver(const uint64_t *Values, size_t Count);
  // True when the next event's loads are watched by faults, not hooks.
  bool ReadsByFaults() const;
  // The log of the event running or last ended, in order: from the
  // compiler's hooks where the module reports its stores
  // (Memory/AccessHooks.h), else from faults; where faults cannot be resumed
  // (valgrind), the bytes that changed, whoever changed them, in pieces of
  // at most 8; nothing with ZULD_WRITE_LOG=off.
  std::vector<writewatch::WriteRecord> EventWrites() const;
  uint64_t EventWritesDropped() const;
  // The module's loads from normal RAM and the open bus during the event
  // running or last ended, in order, each with the count of service calls
  // logged before it: from the compiler's hooks where the module reports its
  // loads, else from faults; empty where neither watches them (ReadsWatched
  // false: valgrind, ZULD_WRITE_LOG or ZULD_READ_LOG off, and no hooks).
  std::vector<writewatch::ReadRecord> EventReads() const;
  // The same loads handed to Visit a batch at a time, in order, with no copy
  // of the log: a table read a byte at a time is half a million of them,
  // and a call each would cost more than the record.
  void VisitEventReads(void (*Visit)(void *Context, std::span<const writewatch::ReadRecord>), void *Context) const;
  uint64_t EventReadsDropped() const;
  // How many loads EventReads would hold now.
  size_t EventReadCount() const;
  static bool ReadsWatched();
  static bool SeesUnchangedWrites();
  // Where an event's stores come from, for reports: the source the next
  // event takes (the module's hooks once it is opened), the last event's.
  enum class StoreSource : uint8_t { Hooks, Faults, Diff, Off };
  static StoreSource NextStoreSource();
  StoreSource EventStoreSource() const { return mSource; }
  static const char *StoreSourceName(StoreSource Source);
  // How written pages are known for events whose stores come from Source:
  // "userfaultfd write-protect", "mprotect and faults" (always, where the
  // stores fault) or "none".
  static const char *DirtyPagesName(StoreSource Source);
  static std::string Format(const std::vector<MemoryChange> &Changes);

  // Returns false, attaching nothing, on an empty range or one that
  // overlaps a device already attached.
  bool AttachMmio(uint64_t Base, uint64_t Size, MmioDevice &Device);
  void DetachAll() { mMmio.clear(); }

  // Makes [Base, Base + Size) inaccessible to code running in the process,
  // so that the image's plain loads and stores there fault and are carried
  // out by its traps; the back doors above still reach the bytes. Only page
  // ranges outside RAM and SMRAM; false, protecting nothing, otherwise.
  // Reset and the destructor lift it.
  bool ProtectForTraps(uint64_t Base, uint64_t Size);
  void ReleaseTraps();
  bool Trapped(uint64_t Address, uint64_t Length) const;

  // Width 1, 2 or 4. Device first, then backed memory, else all ones.
  uint32_t MmioRead(uint64_t Address, uint8_t Width);
  void MmioWrite(uint64_t Address, uint8_t Width, uint32_t Value);

private:
  struct MmioRange {
    uint64_t Base;
    uint64_t End;
    MmioDevice *Device;
  };
  const MmioRange *FindMmio(uint64_t Address) const;
  // Opens the trapped pages under [Address, Address + Length) for a back-door copy, and closes them again.
  void OpenTrapped(uint64_t Address, uint64_t Length, bool Open) const;

  VirtualClock &mClock;
  AccessTrace &mTrace;
  std::vector<MmioRange> mMmio;
  struct TrapRange {
    uint64_t Base;
    uint64_t End;
    bool OpenBus; // emulated here, as open bus; else no one's memory
  };
  std::vector<TrapRange> mTrapped;
  unsigned mEventDepth = 0;
  StoreSource mSource = StoreSource::Off;
  bool mReadsHooked = false;
  // HandOver's pages for the next event, and the pages the module reached
  // in events whose loads faulted; past kReachedCapacity every page closes.
  static constexpr size_t kReachedCapacity = 256;
  std::vector<uint64_t> mHanded;
  bool mHandedSet = false;
  std::vector<uint64_t> mReached; // sorted
  bool mReachedFull = false;
  bool mLearning = false;
  void Reach(uint64_t Page);
  void CloseReach();
  // Where faults cannot be resumed: memory as the event found it, and what changed.
  MemorySnapshot mEventBefore;
  std::vector<writewatch::WriteRecord> mDiffLog;
};

} // namespace emu
