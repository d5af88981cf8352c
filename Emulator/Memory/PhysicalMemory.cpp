#include "Memory/PhysicalMemory.h"

#include "Memory/AccessHooks.h"
#include "Memory/OpenBus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The test is nested because a preprocessor without that
// macro could not parse the call in the same condition.
#define ZULD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro instead.
#define ZULD_ASAN 1
#endif

namespace emu {

namespace {

#ifdef ZULD_ASAN
// The sanitizer's shadow begins here; nothing above is ours to map.
constexpr uint64_t kUsableEnd = 0x7FFF7000;
#else
constexpr uint64_t kUsableEnd = PhysicalMemory::kOpenBusEnd;
#endif

// Neither field set means mapping was not tried yet. A non-empty Error means it failed for good:
// later callers see the error and do not try again.
struct Windows {
  bool Mapped = false;
  std::string Error;
};

Windows &TheWindows() {
  static Windows W;
  return W;
}

// At the first machine, not before main: a process that builds none maps nothing.
void MapAll(Windows &W) {
  // Read-only where writes are watched: a page's first write marks it dirty.
  if (!writewatch::MapRam(PhysicalMemory::kRamBase, PhysicalMemory::kRamEnd - PhysicalMemory::kRamBase)) {
    W.Error = "cannot map emulated RAM at 0x10000000: " + std::string(std::strerror(errno));
    return;
  }
  if (!writewatch::MapExactly(PhysicalMemory::kSmramBase, PhysicalMemory::kSmramEnd - PhysicalMemory::kSmramBase, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1)) {
    W.Error = "cannot map emulated SMRAM at 0x7F000000: " + std::string(std::strerror(errno));
    return;
  }
  writewatch::TrackSmram(PhysicalMemory::kSmramBase, PhysicalMemory::kSmramEnd - PhysicalMemory::kSmramBase);
  openbus::Reserve({{PhysicalMemory::kOpenBusBase, PhysicalMemory::kRamBase},
                    {PhysicalMemory::kRamEnd, PhysicalMemory::kSmramBase},
                    {PhysicalMemory::kSmramEnd, kUsableEnd}});
  W.Mapped = true;
}

// The middle test rejects a sum that wraps. With Address 0x10000000 and Length 2^64 - 1 the sum is
// 0x0FFFFFFF, which the test against End alone would accept.
bool Within(uint64_t Address, uint64_t Length, uint64_t Base, uint64_t End) {
  return Address >= Base && Address + Length >= Address && Address + Length <= End;
}

// Where faults are not watched: every resident page of RAM.
std::vector<uint64_t> ResidentRamPages() {
  constexpr uint64_t Length = PhysicalMemory::kRamEnd - PhysicalMemory::kRamBase;
  // mincore fills one byte per page, so 0x20000000 bytes of RAM need 131072 entries; only bit 0 of
  // each has a defined meaning, residency.
  std::vector<unsigned char> Vec(Length / PhysicalMemory::kPageSize);
  std::vector<uint64_t> Pages;
  if (mincore(reinterpret_cast<void *>(PhysicalMemory::kRamBase), Length, Vec.data()) != 0) {
    return Pages;
  }
  for (size_t N = 0; N < Vec.size(); ++N) {
    if (Vec[N] & 1) {
      Pages.push_back(PhysicalMemory::kRamBase + N * PhysicalMemory::kPageSize);
    }
  }
  return Pages;
}

// The emulator's own copies back the open-bus pages they reach first, rather
// than fault on them.
void BackOpenBus(uint64_t Address, size_t Length) {
  // A range that straddles a window's edge is passed on whole; Back acts on its reserved pages
  // only.
  if (!PhysicalMemory::IsRam(Address, Length) && !PhysicalMemory::IsSmram(Address, Length)) {
    openbus::Back(Address, Address + Length);
  }
}

const uint8_t *HostPointer(uint64_t Address) { return reinterpret_cast<const uint8_t *>(Address); }

bool Watching() { return writewatch::CurrentMode() == writewatch::Mode::Faults; }

// The pages that may differ from a fresh machine's.
std::vector<uint64_t> WrittenPages() {
  if (Watching()) {
    return writewatch::DirtyPages();
  }
  // This may list pages that were only read. That costs time but no accuracy, since Diff compares
  // the bytes.
  std::vector<uint64_t> Pages = ResidentRamPages();
  std::vector<uint64_t> Written = openbus::WrittenPages();
  Pages.insert(Pages.end(), Written.begin(), Written.end());
  return Pages;
}

} // namespace

PhysicalMemory::PhysicalMemory(VirtualClock &Clock, AccessTrace &Trace) : mClock(Clock), mTrace(Trace) {
  EnsureMapped();
  Reset();
}

// The protection sits on mappings that outlive this object, so the next machine would inherit it.
PhysicalMemory::~PhysicalMemory() { ReleaseTraps(); }

void PhysicalMemory::EnsureMapped() {
  Windows &W = TheWindows();
  if (!W.Mapped && W.Error.empty()) {
    MapAll(W);
  }
  if (!W.Mapped) {
    throw std::runtime_error(W.Error);
  }
}

bool PhysicalMemory::IsRam(uint64_t Address, uint64_t Length) { return Within(Address, Length, kRamBase, kRamEnd); }

bool PhysicalMemory::IsSmram(uint64_t Address, uint64_t Length) { return Within(Address, Length, kSmramBase, kSmramEnd); }

bool PhysicalMemory::IsEmulated(uint64_t Address, uint64_t Length) {
  // What is free depends on this process: ask it only once the windows are placed.
  Windows &W = TheWindows();
  if (!W.Mapped && W.Error.empty()) {
    MapAll(W);
  }
  // Unlike EnsureMapped, a failed mapping is answered here with false, not an exception.
  if (!W.Mapped) {
    return false;
  }
  // An empty range is judged by the byte at its address.
  if (Length == 0) {
    Length = 1;
  }
  if (IsRam(Address, Length) || IsSmram(Address, Length)) {
    return true;
  }
  // A range may run from one window into the next; check it piecewise.
  uint64_t End = Address + Length;
  if (End < Address) {
    return false;
  }
  // Each pass ends at the edge of the window or run holding At, so At moves forward. For 8 bytes
  // at 0x2FFFFFFC, RAM covers the first 4, and the run at 0x30000000, if reserved, the rest.
  for (uint64_t At = Address; At < End;) {
    uint64_t Next;
    if (IsRam(At, 1)) {
      Next = std::min(End, kRamEnd);
    } else if (IsSmram(At, 1)) {
      Next = std::min(End, kSmramEnd);
    } else {
      uint64_t RunEnd = openbus::RunEnd(At);
      if (RunEnd == 0) {
        return false;
      }
      Next = std::min(End, RunEnd);
    }
    At = Next;
  }
  return true;
}

void PhysicalMemory::Reset() {
  ReleaseTraps();
  ResetKeepingTraps();
}

void PhysicalMemory::ResetKeepingTraps() {
  if (Watching()) {
    writewatch::ResetDirtyRam();
  } else {
    madvise(reinterpret_cast<void *>(kRamBase), kRamEnd - kRamBase, MADV_DONTNEED);
  }
  madvise(reinterpret_cast<void *>(kSmramBase), kSmramEnd - kSmramBase, MADV_DONTNEED);
  ResetOpenBus();
  mMmio.clear();
  // What earlier events reached is another platform's.
  mHanded.clear();
  mHandedSet = false;
  mReached.clear();
  mReachedFull = false;
}

// Leaves RAM, SMRAM, devices and traps alone; a trapped range is held, so it keeps its bytes and
// protection too.
void PhysicalMemory::ResetOpenBus() {
  writewatch::ForgetDirtyOpenBus();
  openbus::Reset();
}

bool PhysicalMemory::ProtectForTraps(uint64_t Base, uint64_t Size) {
  uint64_t End = Base + Size;
  // The ranges are half-open: a page at 0x30000000 only touches the end of RAM and passes, while
  // one at 0x2FFFF000 overlaps it and is refused.
  if (Size == 0 || End < Base || Base % kPageSize != 0 || Size % kPageSize != 0 || Base < kOpenBusBase || End > kOpenBusEnd ||
      (Base < kRamEnd && kRamBase < End) || (Base < kSmramEnd && kSmramBase < End)) {
    return false;
  }
  // Backed first: a reserved page the open bus has not backed yet would
  // otherwise be backed on the first trapped access, and the trap lost.
  openbus::Back(Base, End);
  mprotect(reinterpret_cast<void *>(Base), Size, PROT_NONE);
  writewatch::Exclude(Base, End);
  openbus::Hold(Base, End);
  // Under AddressSanitizer the top of the address space is the sanitizer's,
  // inaccessible already: a release must leave it so.
  mTrapped.push_back(TrapRange{Base, End, IsEmulated(Base, Size)});
  return true;
}

// Lifts protection without clearing anything: the bytes stay until the open bus is next reset.
void PhysicalMemory::ReleaseTraps() {
  for (const TrapRange &T : mTrapped) {
    // Back under the watch: read-only until written, and dirty if the back door wrote it.
    mprotect(reinterpret_cast<void *>(T.Base), T.End - T.Base, T.OpenBus ? writewatch::RamProtection() : PROT_NONE);
  }
  mTrapped.clear();
  writewatch::IncludeAll();
  openbus::ReleaseHeld();
}

bool PhysicalMemory::Trapped(uint64_t Address, uint64_t Length) const {
  for (const TrapRange &T : mTrapped) {
    if (Address < T.End && T.Base < Address + Length) {
      return true;
    }
  }
  return false;
}

// mprotect works on whole pages, so the range is rounded outwards, then clipped to the trap so
// that neighbours keep their protection. With a trap at [0xE0000000, 0xE0002000), 4 bytes at
// 0xE0000FFE open both pages.
void PhysicalMemory::OpenTrapped(uint64_t Address, uint64_t Length, bool Open) const {
  for (const TrapRange &T : mTrapped) {
    uint64_t Low = std::max(T.Base, Address & ~(kPageSize - 1));
    uint64_t High = std::min(T.End, (Address + Length + kPageSize - 1) & ~(kPageSize - 1));
    if (Low < High) {
      mprotect(reinterpret_cast<void *>(Low), High - Low, Open ? PROT_READ | PROT_WRITE : PROT_NONE);
    }
  }
}

bool PhysicalMemory::Read(uint64_t Address, void *Out, size_t Length) const {
  if (!IsEmulated(Address, Length)) {
    return false;
  }
  BackOpenBus(Address, Length);
  bool Closed = !mTrapped.empty() && Trapped(Address, Length);
  if (Closed) {
    OpenTrapped(Address, Length, true);
  }
  std::memcpy(Out, HostPointer(Address), Length);
  // Left open, the pages would let the module's next access through without a fault, and its trap
  // would not run.
  if (Closed) {
    OpenTrapped(Address, Length, false);
  }
  return true;
}

bool PhysicalMemory::Write(uint64_t Address, const void *Data, size_t Length) {
  if (!IsEmulated(Address, Length)) {
    return false;
  }
  BackOpenBus(Address, Length);
  // The module's last store may lie under this copy: its value first.
  hooks::Settle();
  bool Closed = !mTrapped.empty() && Trapped(Address, Length);
  if (Closed) {
    OpenTrapped(Address, Length, true);
  }
  // Goes through the watch, not a plain memcpy, because a watched page may be read-only until
  // first written and the event log leaves out the emulator's own stores.
  writewatch::HostWrite(Address, Data, Length);
  if (Closed) {
    OpenTrapped(Address, Length, false);
  }
  return true;
}

uint32_t PhysicalMemory::Read32(uint64_t Address) const {
  // Survives a refused read, so an address that is not emulated looks like open bus.
  uint32_t Value = 0xFFFFFFFFu;
  Read(Address, &Value, sizeof Value);
  return Value;
}

bool PhysicalMemory::Write32(uint64_t Address, uint32_t Value) { return Write(Address, &Value, sizeof Value); }

// A page absent from the map stands for its fresh contents, which Diff fills in.
MemorySnapshot PhysicalMemory::Snapshot() const {
  MemorySnapshot S;
  for (uint64_t Page : WrittenPages()) {
    S.Pages.emplace(Page, std::vector<uint8_t>(HostPointer(Page), HostPointer(Page) + kPageSize));
  }
  return S;
}

std::vector<MemoryChange> PhysicalMemory::Diff(const MemorySnapshot &Before) const {
  std::vector<uint64_t> Pages = WrittenPages();
  // Pages known only to the snapshot count too: after a reset they are no longer listed as
  // written, yet may differ from it.
  for (const auto &Entry : Before.Pages) {
    Pages.push_back(Entry.first);
  }
  // unique drops only adjacent duplicates, and the joining of runs below needs ascending
  // addresses.
  std::sort(Pages.begin(), Pages.end());
  Pages.erase(std::unique(Pages.begin(), Pages.end()), Pages.end());

  std::vector<MemoryChange> Changes;
  std::vector<uint8_t> Default(kPageSize);
  for (uint64_t Page : Pages) {
    const uint8_t *Old;
    auto It = Before.Pages.find(Page);
    if (It != Before.Pages.end()) {
      Old = It->second.data();
    } else {
      std::fill(Default.begin(), Default.end(), IsRam(Page, kPageSize) ? 0x00 : 0xFF);
      Old = Default.data();
    }
    const uint8_t *Now = HostPointer(Page);
    if (std::memcmp(Old, Now, kPageSize) == 0) {
      continue;
    }
    for (uint64_t N = 0; N < kPageSize; ++N) {
      if (Old[N] == Now[N]) {
        continue;
      }
      uint64_t Address = Page + N;
      // Extends the last run if this byte directly follows it, even across pages: changes at
      // 0x10000FFF and 0x10001000 form one entry. An unchanged byte ends the run.
      if (!Changes.empty() && Changes.back().Address + Changes.back().After.size() == Address) {
        Changes.back().Before.push_back(Old[N]);
        Changes.back().After.push_back(Now[N]);
      } else {
        Changes.push_back(MemoryChange{Address, {Old[N]}, {Now[N]}});
      }
    }
  }
  return Changes;
}

std::string PhysicalMemory::Format(const std::vector<MemoryChange> &Changes) {
  std::string Text;
  // The longest prefix takes 42 bytes with its terminator: 16 hex digits, a 20-digit count and the
  // punctuation.
  char Line[64];
  for (const MemoryChange &C : Changes) {
    std::snprintf(Line, sizeof Line, "0x%08llx +%zu:", static_cast<unsigned long long>(C.Address), C.After.size());
    Text += Line;
    // Shows at most 16 bytes per run, though the count in the prefix is the full one. Two bytes
    // print as "0x10000ffe +2: 00>12 00>34".
    for (size_t N = 0; N < C.After.size() && N < 16; ++N) {
      if (C.Before.empty()) {
        std::snprintf(Line, sizeof Line, " %02x", C.After[N]);
      } else {
        std::snprintf(Line, sizeof Line, " %02x>%02x", C.Before[N], C.After[N]);
      }
      Text += Line;
    }
    Text += C.After.size() > 16 ? " ...\n" : "\n";
  }
  return Text;
}

// Hooks and faults catch the store itself; a diff cannot notice a store of the value already
// there.
bool PhysicalMemory::SeesUnchangedWrites() {
  StoreSource Source = NextStoreSource();
  return Source == StoreSource::Hooks || Source == StoreSource::Faults;
}

// Off wins over everything, then hooks over faults. The answer can change once hooks become
// active, which is why BeginEvent keeps its own copy in mSource.
PhysicalMemory::StoreSource PhysicalMemory::NextStoreSource() {
  switch (writewatch::CurrentMode()) {
  case writewatch::Mode::Off:
    return StoreSource::Off;
  case writewatch::Mode::Faults:
  case writewatch::Mode::Diff:
    break;
  }
  if ((hooks::Active() & hooks::kStores) != 0) {
    return StoreSource::Hooks;
  }
  return writewatch::CurrentMode() == writewatch::Mode::Faults ? StoreSource::Faults : StoreSource::Diff;
}

const char *PhysicalMemory::StoreSourceName(StoreSource Source) {
  switch (Source) {
  case StoreSource::Hooks:
    return "compiler hooks";
  case StoreSource::Faults:
    return "page faults";
  case StoreSource::Diff:
    return "memory diff";
  case StoreSource::Off:
    break;
  }
  return "none (the write log is off)";
}

const char *PhysicalMemory::DirtyPagesName(StoreSource Source) {
  writewatch::DirtyTracking T = writewatch::Tracking();
  // Events fed by faults depend on page protection even where the kernel could track dirty pages,
  // so that name is reported instead.
  return writewatch::TrackingName(Source == StoreSource::Faults && T == writewatch::DirtyTracking::Kernel ? writewatch::DirtyTracking::Protection : T);
}

void PhysicalMemory::BeginEvent(uint32_t Event) {
  if (mEventDepth++ != 0) {
    return;
  }
  mSource = NextStoreSource();
  mReadsHooked = writewatch::CurrentMode() != writewatch::Mode::Off && (hooks::Active() & hooks::kLoads) != 0;
  hooks::Arm(Event);
  if (mSource == StoreSource::Off) {
    // Nothing watched or logged: the hooks return at once.
    hooks::Disarm();
  }
  if (mHandedSet && !mReadsHooked) {
    CloseReach();
  }
  mHandedSet = false;
  writewatch::Arm(Event, mSource != StoreSource::Hooks, !mReadsHooked);
  mLearning = writewatch::ReadsArmed();
  if (mSource == StoreSource::Diff) {
    mDiffLog.clear();
    mEventBefore = Snapshot();
  }
}

void PhysicalMemory::EndEvent() {
  if (mEventDepth == 0 || --mEventDepth != 0) {
    return;
  }
  if (mLearning) {
    for (size_t N = 0; N < writewatch::ReadRecordCount(); ++N) {
      const writewatch::ReadRecord &R = writewatch::ReadRecords()[N];
      Reach(R.Address);
      Reach(R.Address + R.Width - 1);
    }
    for (size_t N = 0; N < writewatch::RecordCount(); ++N) {
      const writewatch::WriteRecord &R = writewatch::Records()[N];
      Reach(R.Address);
      Reach(R.Address + R.Width - 1);
    }
    mLearning = false;
  }
  writewatch::Disarm();
  hooks::Disarm();
  if (mSource != StoreSource::Diff) {
    return;
  }
  for (const MemoryChange &C : Diff(mEventBefore)) {
    for (size_t At = 0; At < C.After.size(); At += 8) {
      writewatch::WriteRecord R{C.Address + At, 0, writewatch::CurrentEvent(), uint8_t(std::min<size_t>(8, C.After.size() - At))};
      std::memcpy(&R.Value, C.After.data() + At, R.Width);
      mDiffLog.push_back(R);
    }
  }
  mEventBefore = MemorySnapshot();
}

std::vector<writewatch::WriteRecord> PhysicalMemory::EventWrites() const {
  switch (mSource) {
  case StoreSource::Hooks: {
    hooks::Settle();
    std::vector<writewatch::WriteRecord> Stores;
    for (const hooks::AccessRecord &R : hooks::Records()) {
      if (hooks::IsStore(R)) {
        Stores.push_back(writewatch::WriteRecord{R.Address, R.Value, hooks::CurrentEvent(), R.Width});
      }
    }
    return Stores;
  }
  case StoreSource::Faults:
    return std::vector<writewatch::WriteRecord>(writewatch::Records(), writewatch::Records() + writewatch::RecordCount());
  case StoreSource::Diff: return mDiffLog;
  case StoreSource::Off: break;
  }
  return {};
}

uint64_t PhysicalMemory::EventWritesDropped() const {
  return mSource == StoreSource::Hooks ? hooks::Dropped() : mSource == StoreSource::Faults ? writewatch::Dropped() : 0;
}

bool PhysicalMemory::ReadsWatched() {
  return writewatch::ReadsWatched() || (writewatch::CurrentMode() != writewatch::Mode::Off && (hooks::Active() & hooks::kLoads) != 0);
}

bool PhysicalMemory::ReadsByFaults() const {
  return mEventDepth == 0 && writewatch::ReadsWatched() && NextStoreSource() == StoreSource::Faults &&
         (hooks::Active() & hooks::kLoads) == 0;
}

void PhysicalMemory::HandOver(const uint64_t *Values, size_t Count) {
  mHanded.clear();
  for (size_t N = 0; N < Count; ++N) {
    uint64_t Page = Values[N] & ~(kPageSize - 1);
    // RAM closes whole; the page after may be the open bus's.
    if (writewatch::Watched(Page) || writewatch::Watched(Page + kPageSize)) {
      mHanded.push_back(Page);
    }
  }
  mHandedSet = true;
}

void PhysicalMemory::Reach(uint64_t Address) {
  uint64_t Page = Address & ~(kPageSize - 1);
  if (Page >= kRamBase && Page < kRamEnd) {
    return; // closed whole
  }
  auto At = std::lower_bound(mReached.begin(), mReached.end(), Page);
  if (At != mReached.end() && *At == Page) {
    return;
  }
  if (mReached.size() == kReachedCapacity) {
    mReachedFull = true;
    return;
  }
  mReached.insert(At, Page);
}

// The pages handed over (each with the one after it) and those reached
// before, as runs for the watch to close.
void PhysicalMemory::CloseReach() {
  if (mReachedFull) {
    return;
  }
  std::vector<uint64_t> Pages = mReached;
  for (uint64_t Page : mHanded) {
    Pages.push_back(Page);
    Pages.push_back(Page + kPageSize);
  }
  std::sort(Pages.begin(), Pages.end());
  writewatch::PageRun Runs[writewatch::kReachRuns + 1];
  size_t Count = 0;
  for (uint64_t Page : Pages) {
    if (Count != 0 && Page < Runs[Count - 1].End) {
      continue;
    }
    if (Count != 0 && Runs[Count - 1].End == Page) {
      Runs[Count - 1].End = Page + kPageSize;
    } else if (Count == writewatch::kReachRuns + 1) {
      break;
    } else {
      Runs[Count++] = writewatch::PageRun{Page, Page + kPageSize};
    }
  }
  writewatch::SetReadReach(Runs, Count);
}

std::vector<writewatch::ReadRecord> PhysicalMemory::EventReads() const {
  std::vector<writewatch::ReadRecord> Loads;
  Loads.reserve(EventReadCount());
  VisitEventReads(
      [](void *Out, std::span<const writewatch::ReadRecord> Batch) {
        auto &Into = *static_cast<std::vector<writewatch::ReadRecord> *>(Out);
        Into.insert(Into.end(), Batch.begin(), Batch.end());
      },
      &Loads);
  return Loads;
}

void PhysicalMemory::VisitEventReads(void (*Visit)(void *Context, std::span<const writewatch::ReadRecord>), void *Context) const {
  if (!mReadsHooked) {
    Visit(Context, std::span<const writewatch::ReadRecord>(writewatch::ReadRecords(), writewatch::ReadRecordCount()));
    return;
  }
  std::span<const hooks::AccessRecord> All = hooks::Records();
  hooks::CallsWalk Calls;
  const uint32_t Event = hooks::CurrentEvent();
  constexpr size_t kBatch = 256;
  writewatch::ReadRecord Batch[kBatch];
  size_t Filled = 0;
  for (size_t N = 0; N < All.size(); ++N) {
    if (hooks::IsLoad(All[N])) {
      Batch[Filled++] = writewatch::ReadRecord{All[N].Address, All[N].Value, Calls.Before(N), Event, All[N].Width};
      if (Filled == kBatch) {
        Visit(Context, std::span<const writewatch::ReadRecord>(Batch, Filled));
        Filled = 0;
      }
    }
  }
  if (Filled != 0) {
    Visit(Context, std::span<const writewatch::ReadRecord>(Batch, Filled));
  }
}

size_t PhysicalMemory::EventReadCount() const {
  if (!mReadsHooked) {
    return writewatch::ReadRecordCount();
  }
  std::span<const hooks::AccessRecord> All = hooks::Records();
  return size_t(std::count_if(All.begin(), All.end(), [](const hooks::AccessRecord &R) { return hooks::IsLoad(R); }));
}

uint64_t PhysicalMemory::EventReadsDropped() const { return mReadsHooked ? hooks::Dropped() : writewatch::ReadsDropped(); }

// Device is kept as a bare pointer and must outlive its attachment. Ranges may touch but not
// overlap, which lets FindMmio stop at the first match.
bool PhysicalMemory::AttachMmio(uint64_t Base, uint64_t Size, MmioDevice &Device) {
  uint64_t End = Base + Size;
  if (Size == 0 || End < Base) {
    return false;
  }
  for (const MmioRange &R : mMmio) {
    if (Base < R.End && R.Base < End) {
      return false;
    }
  }
  mMmio.push_back(MmioRange{Base, End, &Device});
  return true;
}

// Only the first byte of an access decides: 4 bytes starting 2 before a range's end still go whole
// to that device.
const PhysicalMemory::MmioRange *PhysicalMemory::FindMmio(uint64_t Address) const {
  for (const MmioRange &R : mMmio) {
    if (Address >= R.Base && Address < R.End) {
      return &R;
    }
  }
  return nullptr;
}

uint32_t PhysicalMemory::MmioRead(uint64_t Address, uint8_t Width) {
  // The cost is charged before the access, so the device and the trace both see the later time.
  mClock.Advance(kMmioAccessCostNs);
  uint32_t Value = OpenBus(Width);
  if (Width != 1 && Width != 2 && Width != 4) {
    // A width the bus does not know reaches neither device nor memory, but is still traced.
    Value = 0xFFFFFFFFu;
  } else if (const MmioRange *R = FindMmio(Address)) {
    Value = R->Device->MmioRead(Address - R->Base, Width) & OpenBus(Width);
  } else {
    uint32_t Raw = 0;
    if (Read(Address, &Raw, Width)) {
      Value = Raw;
    }
  }
  mTrace.Record(mClock.NowNs(), AccessKind::MmioRead, Width, Address, Value);
  return Value;
}

void PhysicalMemory::MmioWrite(uint64_t Address, uint8_t Width, uint32_t Value) {
  mClock.Advance(kMmioAccessCostNs);
  if (Width != 1 && Width != 2 && Width != 4) {
    mTrace.Record(mClock.NowNs(), AccessKind::MmioWrite, Width, Address, Value);
    return;
  }
  Value &= OpenBus(Width);
  // Recorded before the device acts, so whatever the device traces in response follows the write
  // that caused it.
  mTrace.Record(mClock.NowNs(), AccessKind::MmioWrite, Width, Address, Value);
  if (const MmioRange *R = FindMmio(Address)) {
    R->Device->MmioWrite(Address - R->Base, Width, Value);
  } else if (IsRam(Address, Width) || IsSmram(Address, Width)) {
    // Write would also accept open bus and leave a private copy there, hence the test for RAM or
    // SMRAM first.
    Write(Address, &Value, Width);
  }
  // Elsewhere the bus drops it.
}

} // namespace emu
