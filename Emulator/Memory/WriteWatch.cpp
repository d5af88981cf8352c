#include "Memory/WriteWatch.h"

#include "Core/MemoryLayout.h"
#include "Memory/OpenBus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu::writewatch {

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kPages = layout::kOpenBusEnd / kPage;
constexpr uint64_t kWords = (kPages + 63) / 64;
// Past this many, the lists give way to a scan of the bitmaps' used words.
constexpr size_t kListCapacity = 1 << 16;
constexpr size_t kExcludedCapacity = 8;

// Plain arrays: the fault handlers read and write them.
struct PageSet {
  uint64_t Bits[kWords];
  uint64_t List[kListCapacity];
  size_t Count = 0;
  bool Overflow = false;
  uint64_t LowWord = kWords;
  uint64_t HighWord = 0;

  // A page past the set is in none: a fault may name any address.
  static bool Inside(uint64_t Page) { return Page / kPage / 64 < kWords; }
  bool Has(uint64_t Page) const { return Inside(Page) && (Bits[Page / kPage / 64] >> (Page / kPage % 64) & 1) != 0; }
  // False when it was there already, or cannot be.
  bool Add(uint64_t Page) {
    uint64_t Word = Page / kPage / 64;
    uint64_t Bit = uint64_t(1) << (Page / kPage % 64);
    if (!Inside(Page) || (Bits[Word] & Bit) != 0) {
      return false;
    }
    Bits[Word] |= Bit;
    LowWord = std::min(LowWord, Word);
    HighWord = std::max(HighWord, Word);
    if (Count < kListCapacity) {
      List[Count++] = Page;
    } else {
      Overflow = true;
    }
    return true;
  }
  void Remove(uint64_t Page) {
    if (Inside(Page)) {
      Bits[Page / kPage / 64] &= ~(uint64_t(1) << (Page / kPage % 64));
    }
  }
  // Calls Visit for every page, in the order added (sorted when overflowed).
  template <class Fn> void ForEach(Fn &&Visit) const {
    if (!Overflow) {
      for (size_t N = 0; N < Count; ++N) {
        if (Has(List[N])) {
          Visit(List[N]);
        }
      }
      return;
    }
    for (uint64_t W = LowWord; W <= HighWord && W < kWords; ++W) {
      for (uint64_t B = Bits[W]; B != 0; B &= B - 1) {
        Visit((W * 64 + uint64_t(__builtin_ctzll(B))) * kPage);
      }
    }
  }
  // Keeps the pages Keep accepts; compacts the list.
  template <class Fn> void Filter(Fn &&Keep) {
    size_t Kept = 0;
    if (!Overflow) {
      for (size_t N = 0; N < Count; ++N) {
        uint64_t Page = List[N];
        if (!Has(Page)) {
          continue;
        }
        if (Keep(Page)) {
          List[Kept++] = Page;
        } else {
          Remove(Page);
        }
      }
      Count = Kept;
    } else {
      for (uint64_t W = LowWord; W <= HighWord && W < kWords; ++W) {
        for (uint64_t B = Bits[W]; B != 0; B &= B - 1) {
          uint64_t Page = (W * 64 + uint64_t(__builtin_ctzll(B))) * kPage;
          if (!Keep(Page)) {
            Remove(Page);
          } else if (Kept < kListCapacity) {
            List[Kept++] = Page;
          }
        }
      }
      Count = std::min(Kept, kListCapacity);
      Overflow = Kept > kListCapacity;
    }
    if (Count == 0 && !Overflow) {
      LowWord = kWords;
      HighWord = 0;
    }
  }
};

PageSet gDirty;
PageSet gOpen;
struct Span {
  uint64_t Base;
  uint64_t End;
};
Span gExcluded[kExcludedCapacity];
size_t gExcludedCount = 0;

bool gArmed = false;
bool gReadsArmed = false;
// The next event's reach, and the runs it closed (watched pages alone).
PageRun gReach[kReachRuns];
size_t gReachCount = 0;
bool gReachSet = false;
PageRun gClosed[kReachRuns];
size_t gClosedCount = 0;
bool gPartial = false; // gReadsArmed over gClosed alone
// RAM still closed to loads after a partial event: opened at the first
// fault on it, or by the next event that does not close it.
bool gRamLeftClosed = false;
uint32_t gEvent = 0;
WriteRecord gLog[kLogCapacity];
size_t gLogCount = 0;
uint64_t gDropped = 0;
ReadRecord gReadLog[kLogCapacity];
size_t gReadCount = 0;
uint64_t gReadsDropped = 0;
const uint64_t *gCalls = nullptr;
uint64_t gFaults = 0;
int gMemFd = -2; // /proc/self/mem; -2 until first asked
// RAM's file and its writable alias, where faults are watched.
int gRamFd = -1;
uint8_t *gAlias = nullptr;
uint64_t gAliasBase = 0;
uint64_t gAliasEnd = 0;

bool IsRamPage(uint64_t Page) { return Page >= layout::kRamBase && Page < layout::kRamEnd; }

// userfaultfd's user-mode-only flag (Linux 5.11), write-protect mode (5.7),
// asynchronous write-protect and the PAGEMAP_SCAN ioctl (6.7), which the
// installed headers may predate.
constexpr int kUffdUserModeOnly = 1;
constexpr uint64_t kUffdRegisterModeWp = uint64_t(1) << 1; // Linux 5.7
constexpr uint64_t kUffdFeatureWpShmem = uint64_t(1) << 12;
constexpr uint64_t kUffdFeatureWpAsync = uint64_t(1) << 15;
struct PageRegion {
  uint64_t Start;
  uint64_t End;
  uint64_t Categories;
};
struct PagemapScan {
  uint64_t Size;
  uint64_t Flags;
  uint64_t Start;
  uint64_t End;
  uint64_t WalkEnd;
  uint64_t Vector;
  uint64_t VectorLength;
  uint64_t MaxPages;
  uint64_t CategoryInverted;
  uint64_t CategoryMask;
  uint64_t CategoryAnyOfMask;
  uint64_t ReturnMask;
};
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PagemapScan);
constexpr uint64_t kScanWpMatching = 1;   // write-protect what it reports
constexpr uint64_t kScanCheckWpAsync = 2; // refuse a range without async write-protect
constexpr uint64_t kPageIsWritten = 1 << 1;
constexpr uint64_t kPageIsPresent = 1 << 3;
constexpr uint64_t kPageIsPfnZero = 1 << 5;

// Where the kernel tracks RAM's dirty pages: its userfaultfd and pagemap.
int gUffd = -1;
int gPagemap = -1;
uint64_t gTrackedBase = 0;
uint64_t gTrackedEnd = 0;
// RAM under protection since the first event whose stores fault: from
// then on its pages are watched as without the kernel's tracking.
bool gRamClosed = false;

struct Decision {
  Mode Chosen;
  bool Reads;
  bool KernelPages; // to try at MapRam
  Decision() {
    const char *Setting = std::getenv("ZULD_WRITE_LOG");
    if (Setting != nullptr && std::strcmp(Setting, "off") == 0) {
      Chosen = Mode::Off;
    } else {
      Chosen = openbus::FaultsResumeExactly() ? Mode::Faults : Mode::Diff;
    }
    const char *Loads = std::getenv("ZULD_READ_LOG");
    Reads = Chosen == Mode::Faults && (Loads == nullptr || std::strcmp(Loads, "off") != 0);
    const char *Pages = std::getenv("ZULD_DIRTY_PAGES");
    KernelPages = Chosen == Mode::Faults && (Pages == nullptr || std::strcmp(Pages, "mprotect") != 0);
    gMemFd = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  }
};

const Decision &Decided() {
  static const Decision D;
  return D;
}

// The alias of [Address, Address + Length), or null where there is none.
uint8_t *AliasOf(uint64_t Address, uint64_t Length) {
  if (gAlias == nullptr || Address < gAliasBase || Address + Length > gAliasEnd || Address + Length < Address) {
    return nullptr;
  }
  return gAlias + (Address - gAliasBase);
}

bool Protect(uint64_t Base, uint64_t Length, int Prot) { return syscall(SYS_mprotect, Base, Length, Prot) == 0; }

void Collect();

// A child of fork() has neither the registration nor a pagemap of its own
// (the descriptor still reads the parent's): the dirty set is taken whole
// before the fork, and the child watches RAM by protection from there.
void CollectBeforeFork() { Collect(); }

void ProtectInChild() {
  if (gPagemap < 0) {
    return;
  }
  close(gPagemap);
  close(gUffd);
  gPagemap = -1;
  gUffd = -1;
  if (!gRamClosed) {
    gRamClosed = Protect(gTrackedBase, gTrackedEnd - gTrackedBase, PROT_READ);
  }
}

// Asks the kernel to track writes to [Base, Base + Length), mapped
// read-write: a write to a page it has reported is caught in the kernel,
// without a signal. Pages no write has reached since they were last zeroed
// are not present (or the zero page), so nothing is protected up front.
bool OpenTracking(uint64_t Base, uint64_t Length, int &UffdOut, int &PagemapOut) {
  int Uffd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | kUffdUserModeOnly));
  if (Uffd < 0) {
    return false;
  }
  uffdio_api Api{UFFD_API, kUffdFeatureWpAsync | kUffdFeatureWpShmem, 0};
  uffdio_register Register{{Base, Length}, kUffdRegisterModeWp, 0};
  int Pagemap = -1;
  bool Tracking = ioctl(Uffd, UFFDIO_API, &Api) == 0 && ioctl(Uffd, UFFDIO_REGISTER, &Register) == 0 &&
                  (Pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) >= 0;
  if (Tracking) {
    // An empty scan: refused where the kernel has no PAGEMAP_SCAN.
    PageRegion Region{};
    PagemapScan Probe{sizeof Probe, kScanCheckWpAsync, Base, Base + 0x1000, 0, uint64_t(&Region), 1, 0, 0, kPageIsWritten, 0, kPageIsWritten};
    Tracking = ioctl(Pagemap, kPagemapScan, &Probe) >= 0;
  }
  if (!Tracking) {
    if (Pagemap >= 0) {
      close(Pagemap);
    }
    close(Uffd);
    return false;
  }
  UffdOut = Uffd;
  PagemapOut = Pagemap;
  return true;
}

bool TrackInKernel(uint64_t Base, uint64_t Length) {
  if (!OpenTracking(Base, Length, gUffd, gPagemap)) {
    return false;
  }
  gTrackedBase = Base;
  gTrackedEnd = Base + Length;
  pthread_atfork(CollectBeforeFork, nullptr, ProtectInChild);
  return true;
}

// Visits each page of [Base, End) written since the last scan, which
// write-protects it again; false when the kernel refuses the scan.
template <class Fn> bool ScanWritten(int Pagemap, uint64_t Base, uint64_t End, Fn &&Visit) {
  constexpr size_t kRegions = 64;
  PageRegion Regions[kRegions];
  for (uint64_t Start = Base; Start < End;) {
    PagemapScan Scan{sizeof Scan,
                     kScanWpMatching | kScanCheckWpAsync,
                     Start,
                     End,
                     0,
                     uint64_t(Regions),
                     kRegions,
                     0,
                     kPageIsPfnZero,
                     kPageIsWritten | kPageIsPresent | kPageIsPfnZero,
                     0,
                     kPageIsWritten};
    long Found = ioctl(Pagemap, kPagemapScan, &Scan);
    if (Found < 0) {
      return false;
    }
    for (long N = 0; N < Found; ++N) {
      for (uint64_t Page = Regions[N].Start; Page < Regions[N].End; Page += kPage) {
        Visit(Page);
      }
    }
    if (size_t(Found) < kRegions || Scan.WalkEnd <= Start) {
      return true;
    }
    Start = Scan.WalkEnd;
  }
  return true;
}

// True when the page reads as a fresh one.
bool AllZero(uint64_t Page) {
  const uint64_t *Words = reinterpret_cast<const uint64_t *>(Page);
  uint64_t Any = 0;
  for (size_t N = 0; N < kPage / sizeof(uint64_t); ++N) {
    Any |= Words[N];
  }
  return Any == 0;
}

// The pages the kernel saw written since the last collection join the dirty
// set, protected again as they are reported. The kernel counts a page of the
// shared file that the view only read as written; one that reads all zeros
// is as a fresh page is, and stays out.
void Collect() {
  if (gPagemap < 0) {
    return;
  }
  ScanWritten(gPagemap, gTrackedBase, gTrackedEnd, [](uint64_t Page) {
    if (!gDirty.Has(Page) && !AllZero(Page)) {
      gDirty.Add(Page);
    }
  });
}

// SMRAM's own tracking, apart from RAM's: SMRAM is private memory that
// nothing protects, so only the kernel can name its written pages.
int gSmramUffd = -1;
int gSmramPagemap = -1;

void ForgetSmramInChild() {
  close(gSmramPagemap);
  close(gSmramUffd);
  gSmramPagemap = -1;
  gSmramUffd = -1;
}

// Consecutive pages in one call.
template <class Fn> void ForRuns(const PageSet &Set, Fn &&Run) {
  uint64_t Start = 0, Stop = 0;
  Set.ForEach([&](uint64_t Page) {
    if (Page != Stop) {
      if (Stop != Start) {
        Run(Start, Stop);
      }
      Start = Page;
    }
    Stop = Page + kPage;
  });
  if (Stop != Start) {
    Run(Start, Stop);
  }
}

} // namespace

bool TrackSmram(uint64_t Base, uint64_t Length) {
  if (Decided().KernelPages && gSmramPagemap < 0 && OpenTracking(Base, Length, gSmramUffd, gSmramPagemap)) {
    pthread_atfork(nullptr, nullptr, ForgetSmramInChild);
  }
  return gSmramPagemap >= 0;
}

bool WrittenSmram(uint64_t Base, uint64_t End, std::vector<uint64_t> &Pages) {
  return gSmramPagemap >= 0 && ScanWritten(gSmramPagemap, Base, End, [&](uint64_t Page) { Pages.push_back(Page); });
}

bool MapExactly(uint64_t Address, uint64_t Length, int Prot, int Flags, int Fd) {
  void *Want = reinterpret_cast<void *>(Address);
  void *Got = mmap(Want, Length, Prot, Flags | MAP_FIXED_NOREPLACE | MAP_NORESERVE, Fd, 0);
  if (Got == MAP_FAILED) {
    return false;
  }
  if (Got != Want) {
    // Some hosts (valgrind) take NOREPLACE as a hint only.
    munmap(Got, Length);
    return false;
  }
  return true;
}

Mode CurrentMode() { return Decided().Chosen; }

int RamProtection() {
  if (CurrentMode() != Mode::Faults) {
    return PROT_READ | PROT_WRITE;
  }
  return gReadsArmed && !gPartial ? PROT_NONE : PROT_READ;
}

int ClosedProtection(uint64_t Page) {
  if (!gPartial) {
    return RamProtection();
  }
  if (IsRamPage(Page)) {
    return PROT_NONE;
  }
  for (size_t N = 0; N < gClosedCount; ++N) {
    if (Page >= gClosed[N].Base && Page < gClosed[N].End) {
      return PROT_NONE;
    }
  }
  return PROT_READ;
}

bool ReadsWatched() { return Decided().Reads; }

bool ReadsArmed() { return gReadsArmed; }

bool MapRam(uint64_t Base, uint64_t Length) {
  if (CurrentMode() == Mode::Faults && gRamFd < 0) {
    int Fd = memfd_create("zuld-ram", MFD_CLOEXEC);
    if (Fd >= 0 && ftruncate(Fd, off_t(Length)) == 0) {
      void *Alias = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, Fd, 0);
      if (Alias != MAP_FAILED) {
        bool Kernel = Decided().KernelPages;
        if (MapExactly(Base, Length, Kernel ? PROT_READ | PROT_WRITE : RamProtection(), MAP_SHARED, Fd)) {
          if (Kernel && !TrackInKernel(Base, Length)) {
            Protect(Base, Length, RamProtection());
          }
          gRamFd = Fd;
          gAlias = static_cast<uint8_t *>(Alias);
          gAliasBase = Base;
          gAliasEnd = Base + Length;
          return true;
        }
        munmap(Alias, Length);
      }
    }
    if (Fd >= 0) {
      close(Fd);
    }
  }
  return MapExactly(Base, Length, RamProtection(), MAP_PRIVATE | MAP_ANONYMOUS, -1);
}

void ZeroRam(uint64_t Base, uint64_t Length) {
  if (AliasOf(Base, Length) != nullptr &&
      fallocate(gRamFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(Base - gAliasBase), off_t(Length)) == 0) {
    return;
  }
  madvise(reinterpret_cast<void *>(Base), Length, MADV_DONTNEED);
}

bool Excluded(uint64_t Page) {
  for (size_t N = 0; N < gExcludedCount; ++N) {
    if (Page >= gExcluded[N].Base && Page < gExcluded[N].End) {
      return true;
    }
  }
  return false;
}

bool Watched(uint64_t Page) {
  if (CurrentMode() != Mode::Faults || Excluded(Page)) {
    return false;
  }
  return IsRamPage(Page) || openbus::Backed(Page);
}

void Exclude(uint64_t Base, uint64_t End) {
  if (gExcludedCount < kExcludedCapacity) {
    gExcluded[gExcludedCount++] = Span{Base, End};
  }
}

void IncludeAll() { gExcludedCount = 0; }

DirtyTracking Tracking() {
  if (CurrentMode() != Mode::Faults) {
    return DirtyTracking::None;
  }
  return gPagemap >= 0 && !gRamClosed ? DirtyTracking::Kernel : DirtyTracking::Protection;
}

const char *TrackingName(DirtyTracking T) {
  switch (T) {
  case DirtyTracking::Kernel:
    return "userfaultfd write-protect";
  case DirtyTracking::Protection:
    return "mprotect and faults";
  case DirtyTracking::None:
    break;
  }
  return "none";
}

bool Dirty(uint64_t Page) {
  Collect();
  return gDirty.Has(Page & ~(kPage - 1));
}

void MarkDirty(uint64_t Page) { gDirty.Add(Page & ~(kPage - 1)); }

std::vector<uint64_t> DirtyPages() {
  Collect();
  std::vector<uint64_t> Pages;
  gDirty.ForEach([&](uint64_t Page) { Pages.push_back(Page); });
  std::sort(Pages.begin(), Pages.end());
  return Pages;
}

void Open(uint64_t Page) {
  if (gOpen.Add(Page)) {
    Protect(Page, kPage, PROT_READ | PROT_WRITE);
  }
}

void CloseAll() {
  if (gOpen.Count == 0 && !gOpen.Overflow) {
    return;
  }
  ForRuns(gOpen, [](uint64_t Base, uint64_t End) { Protect(Base, End - Base, PROT_READ); });
  gOpen.Filter([](uint64_t) { return false; });
}

void ResetDirtyRam() {
  Collect();
  std::vector<uint64_t> Ram;
  gDirty.ForEach([&](uint64_t Page) {
    if (IsRamPage(Page)) {
      Ram.push_back(Page);
    }
  });
  std::sort(Ram.begin(), Ram.end());
  for (size_t N = 0; N < Ram.size();) {
    size_t End = N + 1;
    while (End < Ram.size() && Ram[End] == Ram[End - 1] + kPage) {
      ++End;
    }
    ZeroRam(Ram[N], (End - N) * kPage);
    N = End;
  }
  gOpen.Filter([](uint64_t Page) {
    if (IsRamPage(Page)) {
      Protect(Page, kPage, PROT_READ);
      return false;
    }
    return true;
  });
  gDirty.Filter([](uint64_t Page) { return !IsRamPage(Page); });
}

void ForgetDirtyOpenBus() {
  gOpen.Filter([](uint64_t Page) {
    if (!IsRamPage(Page)) {
      Protect(Page, kPage, PROT_READ);
      return false;
    }
    return true;
  });
  gDirty.Filter([](uint64_t Page) { return IsRamPage(Page); });
}

// Between events RAM reads as it is, whoever reads it.
bool OpenRamLeftClosed() {
  if (!gRamLeftClosed) {
    return false;
  }
  gRamLeftClosed = false;
  return Protect(layout::kRamBase, layout::kRamEnd - layout::kRamBase, PROT_READ);
}

bool HandleFault(siginfo_t *Info, ucontext_t *Context) {
  if (CurrentMode() != Mode::Faults || gArmed) {
    return false;
  }
  uint64_t Page = reinterpret_cast<uint64_t>(Info->si_addr) & ~(kPage - 1);
  const bool Write = (Context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  if (IsRamPage(Page) && OpenRamLeftClosed() && !Write) {
    return true;
  }
  if (!Write) {
    return false;
  }
  // Whether the page is watched at all before it indexes any set: a store
  // anywhere else (a runaway stack, a wild pointer) is the module's fault.
  if (!Watched(Page) || gOpen.Has(Page)) {
    return false;
  }
  ++gFaults;
  gDirty.Add(Page);
  Open(Page);
  return true;
}

bool ForcedWrite(uint64_t Address, const void *Data, size_t Length) {
  const uint8_t *From = static_cast<const uint8_t *>(Data);
  while (Length != 0) {
    uint64_t Page = Address & ~(kPage - 1);
    size_t Piece = std::min<uint64_t>(Length, Page + kPage - Address);
    if (uint8_t *To = AliasOf(Address, Piece)) {
      gDirty.Add(Page);
      std::memcpy(To, From, Piece);
    } else if (!Watched(Page) || gOpen.Has(Page)) {
      std::memcpy(reinterpret_cast<void *>(Address), From, Piece);
    } else {
      // The kernel writes through a read-only page for /proc/self/mem; where
      // it will not, the page opens for the copy.
      gDirty.Add(Page);
      if (gMemFd < 0 || pwrite(gMemFd, From, Piece, off_t(Address)) != ssize_t(Piece)) {
        if (!Protect(Page, kPage, PROT_READ | PROT_WRITE)) {
          return false;
        }
        std::memcpy(reinterpret_cast<void *>(Address), From, Piece);
        Protect(Page, kPage, PROT_READ);
      }
    }
    Address += Piece;
    From += Piece;
    Length -= Piece;
  }
  return true;
}

void HostWrite(uint64_t Address, const void *Data, size_t Length) {
  if (CurrentMode() != Mode::Faults) {
    std::memcpy(reinterpret_cast<void *>(Address), Data, Length);
    return;
  }
  for (uint64_t Page = Address & ~(kPage - 1); Page < Address + Length; Page += kPage) {
    // A trapped page the back door writes is dirty too, though not watched.
    if (IsRamPage(Page) || openbus::Backed(Page)) {
      gDirty.Add(Page);
      if (!gArmed && Watched(Page) && AliasOf(Page, kPage) == nullptr) {
        Open(Page);
      }
    }
  }
  // Through the alias, an open or unwatched page, or else the closed page.
  ForcedWrite(Address, Data, Length);
}

// Every closed watched page at the protection of the moment: RAM in one
// call, the backed open bus in runs.
void ProtectClosed() {
  int Prot = RamProtection();
  Protect(layout::kRamBase, layout::kRamEnd - layout::kRamBase, Prot);
  openbus::ProtectBacked(Prot);
}

void SetReadReach(const PageRun *Runs, size_t Count) {
  gReachSet = Count <= kReachRuns;
  gReachCount = gReachSet ? Count : 0;
  for (size_t N = 0; N < gReachCount; ++N) {
    gReach[N] = Runs[N];
  }
}

// RAM whole, in one call (one mapping changes its flags; a run inside it
// would split the mapping and merge it again, dearer than the whole), and
// the reach's pages of the backed open bus in runs, in place of every
// backed page. False, closing nothing, when those make more runs than kept.
bool CloseReach() {
  gClosedCount = 0;
  for (size_t N = 0; N < gReachCount; ++N) {
    for (uint64_t Page = gReach[N].Base; Page < gReach[N].End; Page += kPage) {
      if (IsRamPage(Page) || !Watched(Page)) {
        continue;
      }
      if (gClosedCount != 0 && gClosed[gClosedCount - 1].End == Page) {
        gClosed[gClosedCount - 1].End = Page + kPage;
      } else if (gClosedCount == kReachRuns) {
        gClosedCount = 0;
        return false;
      } else {
        gClosed[gClosedCount++] = PageRun{Page, Page + kPage};
      }
    }
  }
  // Left closed by the last event, RAM needs no call.
  if (!gRamLeftClosed) {
    Protect(layout::kRamBase, layout::kRamEnd - layout::kRamBase, PROT_NONE);
  }
  gRamLeftClosed = false;
  for (size_t N = 0; N < gClosedCount; ++N) {
    Protect(gClosed[N].Base, gClosed[N].End - gClosed[N].Base, PROT_NONE);
  }
  return true;
}

void Arm(uint32_t Event, bool Faults, bool Reads) {
  if (Faults) {
    CloseAll();
    // The kernel's tracking leaves RAM writable. Closed once, it stays under
    // protection: a first write between events opens its page, and the next
    // such event closes only the pages opened.
    if (gPagemap >= 0 && !gRamClosed) {
      gRamClosed = Protect(gTrackedBase, gTrackedEnd - gTrackedBase, PROT_READ);
    }
  }
  gLogCount = 0;
  gDropped = 0;
  gReadCount = 0;
  gReadsDropped = 0;
  gEvent = Event;
  gArmed = Faults && CurrentMode() == Mode::Faults;
  if (gArmed && Reads && ReadsWatched()) {
    gReadsArmed = true;
    gPartial = gReachSet && CloseReach();
    if (!gPartial) {
      ProtectClosed();
      gRamLeftClosed = false;
    }
  }
  // An event that does not close RAM to loads finds it readable.
  OpenRamLeftClosed();
}

void Disarm() {
  gArmed = false;
  if (gReadsArmed) {
    gReadsArmed = false;
    if (gPartial) {
      // RAM stays closed until something reads it (HandleFault) or an event
      // wants it otherwise: a run of SMIs closes and opens it not once an SMI,
      // a call that walks every page table of RAM.
      gRamLeftClosed = true;
      for (size_t N = 0; N < gClosedCount; ++N) {
        Protect(gClosed[N].Base, gClosed[N].End - gClosed[N].Base, PROT_READ);
      }
    } else {
      ProtectClosed();
    }
  }
  gPartial = false;
  gClosedCount = 0;
  gReachSet = false;
  gReachCount = 0;
}

bool Armed() { return gArmed; }

uint32_t CurrentEvent() { return gEvent; }

void Log(uint64_t Address, uint8_t Width, uint64_t Value) {
  if (gLogCount == kLogCapacity) {
    ++gDropped;
    return;
  }
  gLog[gLogCount++] = WriteRecord{Address, Value, gEvent, Width};
}

void SetCallCounter(const uint64_t *Counter) { gCalls = Counter; }

uint64_t CallsNow() { return gCalls != nullptr ? *gCalls : 0; }

void LogRead(uint64_t Address, uint8_t Width, uint64_t Value) {
  if (gReadCount == kLogCapacity) {
    ++gReadsDropped;
    return;
  }
  gReadLog[gReadCount++] = ReadRecord{Address, Value, CallsNow(), gEvent, Width};
}

const ReadRecord *ReadRecords() { return gReadLog; }

size_t ReadRecordCount() { return gReadCount; }

uint64_t ReadsDropped() { return gReadsDropped; }

bool ForcedRead(uint64_t Address, void *Out, size_t Length) {
  uint8_t *To = static_cast<uint8_t *>(Out);
  while (Length != 0) {
    uint64_t Page = Address & ~(kPage - 1);
    size_t Piece = std::min<uint64_t>(Length, Page + kPage - Address);
    if (const uint8_t *From = AliasOf(Address, Piece)) {
      std::memcpy(To, From, Piece);
    } else if (!Watched(Page) || !gReadsArmed || ClosedProtection(Page) != PROT_NONE) {
      std::memcpy(To, reinterpret_cast<const void *>(Address), Piece);
    } else if (gMemFd < 0 || pread(gMemFd, To, Piece, off_t(Address)) != ssize_t(Piece)) {
      // The kernel reads through a closed page for /proc/self/mem; where it
      // will not, the page opens for the copy.
      if (!Protect(Page, kPage, PROT_READ)) {
        return false;
      }
      std::memcpy(To, reinterpret_cast<const void *>(Address), Piece);
      Protect(Page, kPage, ClosedProtection(Page));
    }
    Address += Piece;
    To += Piece;
    Length -= Piece;
  }
  return true;
}

const WriteRecord *Records() { return gLog; }

size_t RecordCount() { return gLogCount; }

uint64_t Dropped() { return gDropped; }

uint64_t FaultCount() { return gFaults; }

void CountFault() { ++gFaults; }

} // namespace emu::writewatch
