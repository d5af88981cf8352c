#include "Memory/OpenBus.h"

#include "Core/MemoryLayout.h"
#include "Memory/WriteWatch.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace emu::openbus {

namespace {

constexpr uint64_t kPage = 0x1000;
// The all-ones file. Page P maps it at offset P mod its size, so touched
// neighbours join into one mapping instead of one each.
constexpr uint64_t kLazyBacking = 0x100000;
// Backed up front, every gap takes one mapping per this much.
constexpr uint64_t kEagerBacking = 0x200000;
constexpr int kMaxRuns = 4096;
constexpr uint64_t kWords = (layout::kOpenBusEnd / kPage + 63) / 64;

// Plain arrays: the fault handler reads them, and nothing here runs before
// the first machine.
Span gRuns[kMaxRuns]; // sorted, never two adjacent
int gRunCount = 0;
bool gEager = false; // backed up front
int gBackingFd = -1;
uint64_t gBackingSize = kLazyBacking;
int gPagemapFd = -1;
uint64_t gTouched[kWords]; // one bit per page backed since the last reset
uint64_t gTouchedCount = 0;
uint64_t gLowWord = kWords;
uint64_t gHighWord = 0;
struct sigaction gPrevious;
constexpr int kMaxHeld = 8;
Span gHeld[kMaxHeld];
int gHeldCount = 0;

bool IsHeld(uint64_t Page) {
  for (int N = 0; N < gHeldCount; ++N) {
    if (Page >= gHeld[N].Base && Page < gHeld[N].End) {
      return true;
    }
  }
  return false;
}

// Every page of word W of gTouched is held: a trapped window's thousands of
// pages are kept a word at a time, not page by page.
bool WordHeld(uint64_t W) {
  const uint64_t Low = W * 64 * kPage;
  const uint64_t High = Low + 64 * kPage;
  for (int N = 0; N < gHeldCount; ++N) {
    if (Low >= gHeld[N].Base && High <= gHeld[N].End) {
      return true;
    }
  }
  return false;
}

// The raw system call: safe in a signal handler, and unseen by sanitizer
// interceptors.
bool MapAt(uint64_t Address, uint64_t Length, int Prot, int Flags, int Fd, uint64_t Offset) {
  long Got = syscall(SYS_mmap, Address, Length, Prot, Flags, Fd, Offset);
  if (Got == -1) {
    return false;
  }
  if (uint64_t(Got) != Address) {
    // Some hosts (valgrind) take NOREPLACE as a hint only.
    syscall(SYS_munmap, Got, Length);
    return false;
  }
  return true;
}

bool Unback(uint64_t Base, uint64_t End) {
  return MapAt(Base, End - Base, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

bool IsTouched(uint64_t Page) { return (gTouched[Page / kPage / 64] >> (Page / kPage % 64) & 1) != 0; }

void MarkTouched(uint64_t Page) {
  uint64_t Word = Page / kPage / 64;
  gTouched[Word] |= uint64_t(1) << (Page / kPage % 64);
  ++gTouchedCount;
  gLowWord = std::min(gLowWord, Word);
  gHighWord = std::max(gHighWord, Word);
}

// Backs [Page, End) with the all-ones file in as few mappings as its
// offsets allow: a 16 MiB register window is a handful of calls, not 4,096.
bool BackPages(uint64_t Page, uint64_t End) {
  while (Page < End) {
    uint64_t Stop = std::min(End, Page - Page % gBackingSize + gBackingSize);
    if (!MapAt(Page, Stop - Page, writewatch::RamProtection(), MAP_PRIVATE | MAP_FIXED, gBackingFd, Page % gBackingSize)) {
      return false;
    }
    for (; Page < Stop; Page += kPage) {
      MarkTouched(Page);
    }
  }
  return true;
}

bool BackPage(uint64_t Page) { return BackPages(Page, Page + kPage); }

void AddRun(uint64_t Base, uint64_t End) {
  if (gRunCount != 0 && gRuns[gRunCount - 1].End == Base) {
    gRuns[gRunCount - 1].End = End;
  } else if (gRunCount < kMaxRuns) {
    gRuns[gRunCount++] = Span{Base, End};
  } else {
    // No room to remember it: give it back, so that it is plainly not emulated.
    syscall(SYS_munmap, Base, End - Base);
  }
}

bool Claim(uint64_t Base, uint64_t End) {
  if (gEager) {
    return MapAt(Base, End - Base, writewatch::RamProtection(), MAP_PRIVATE | MAP_NORESERVE | MAP_FIXED_NOREPLACE, gBackingFd,
                 Base % gBackingSize);
  }
  return MapAt(Base, End - Base, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
}

// Whole if the host has nothing there, else halves around what it has.
void ReserveFree(uint64_t Base, uint64_t End) {
  if (Claim(Base, End)) {
    AddRun(Base, End);
    return;
  }
  if (End - Base == kPage) {
    return;
  }
  uint64_t Middle = Base + (End - Base) / kPage / 2 * kPage;
  ReserveFree(Base, Middle);
  ReserveFree(Middle, End);
}

void OnSegv(int Signal, siginfo_t *Info, void *Context) {
  if (HandleFault(reinterpret_cast<uint64_t>(Info->si_addr)) || writewatch::HandleFault(Info, static_cast<ucontext_t *>(Context))) {
    return;
  }
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(Signal, Info, Context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(Signal);
  } else {
    // The default action: put it back, and the access faults again.
    sigaction(Signal, &gPrevious, nullptr);
  }
}

bool MakeBacking() {
  int Fd = memfd_create("zuld-open-bus", MFD_CLOEXEC);
  if (Fd < 0) {
    return false;
  }
  unsigned char Ones[kPage];
  std::fill(Ones, Ones + kPage, 0xFF);
  bool Filled = ftruncate(Fd, off_t(gBackingSize)) == 0;
  for (uint64_t At = 0; Filled && At < gBackingSize; At += kPage) {
    Filled = pwrite(Fd, Ones, kPage, off_t(At)) == ssize_t(kPage);
  }
  if (!Filled) {
    close(Fd);
    return false;
  }
  gBackingFd = Fd;
  return true;
}

} // namespace

bool FaultsResumeExactly() {
  static const bool kExact = [] {
    const char *Preload = std::getenv("LD_PRELOAD");
    return Preload == nullptr || std::strstr(Preload, "vgpreload") == nullptr;
  }();
  return kExact;
}

bool Reserve(std::initializer_list<Span> Gaps) {
  if (gBackingFd >= 0) {
    return false;
  }
  const char *Mode = std::getenv("ZULD_OPEN_BUS");
  gEager = (Mode != nullptr && std::strcmp(Mode, "eager") == 0) || !FaultsResumeExactly();
  gBackingSize = gEager ? kEagerBacking : kLazyBacking;
  if (!MakeBacking()) {
    return false;
  }
  for (const Span &G : Gaps) {
    for (uint64_t At = G.Base, End = std::min(G.End, layout::kOpenBusEnd); At < End;) {
      // Up front, no mapping may run past the end of the file.
      uint64_t Next = gEager ? std::min(End, (At / gBackingSize + 1) * gBackingSize) : End;
      ReserveFree(At, Next);
      At = Next;
    }
  }
  gPagemapFd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  struct sigaction Action {};
  Action.sa_sigaction = OnSegv;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGSEGV, &Action, &gPrevious);
  return true;
}

uint64_t RunEnd(uint64_t Address) {
  const Span *Next = std::upper_bound(gRuns, gRuns + gRunCount, Address, [](uint64_t A, const Span &S) { return A < S.Base; });
  return Next != gRuns && Address < Next[-1].End ? Next[-1].End : 0;
}

void Back(uint64_t Address, uint64_t End) {
  uint64_t First = 0; // of the pages still to back, in a row
  uint64_t Next = 0;
  for (uint64_t Page = gEager ? End : Address & ~(kPage - 1); Page < End; Page += kPage) {
    if (Page < layout::kOpenBusEnd && !IsTouched(Page) && RunEnd(Page) != 0) {
      if (Page != Next) {
        BackPages(First, Next);
        First = Page;
      }
      Next = Page + kPage;
    }
  }
  BackPages(First, Next);
}

void ProtectBacked(int Prot) {
  if (gEager || gTouchedCount == 0) {
    return;
  }
  uint64_t Start = 0;
  uint64_t Stop = 0;
  auto Flush = [&] {
    if (Stop != Start) {
      syscall(SYS_mprotect, Start, Stop - Start, Prot);
    }
  };
  for (uint64_t W = gLowWord; W <= gHighWord && W < kWords; ++W) {
    for (uint64_t B = gTouched[W]; B != 0; B &= B - 1) {
      uint64_t Page = (W * 64 + uint64_t(__builtin_ctzll(B))) * kPage;
      if (!writewatch::Watched(Page)) {
        continue;
      }
      if (Page != Stop) {
        Flush();
        Start = Page;
      }
      Stop = Page + kPage;
    }
  }
  Flush();
}

bool Backed(uint64_t Page) { return Page < layout::kOpenBusEnd && RunEnd(Page) != 0 && (gEager || IsTouched(Page)); }

bool HandleFault(uint64_t Address) {
  uint64_t Page = Address & ~(kPage - 1);
  if (gEager || gBackingFd < 0 || Page >= layout::kOpenBusEnd || IsTouched(Page) || RunEnd(Page) == 0) {
    return false;
  }
  return BackPage(Page);
}

namespace {

// Present and no longer the file's page: written.
bool Written(uint64_t PagemapEntry) { return (PagemapEntry >> 63 & 1) != 0 && (PagemapEntry >> 61 & 1) == 0; }

void AddWrittenOfRuns(std::vector<uint64_t> &Pages) {
  std::vector<uint64_t> Entries;
  for (int N = 0; N < gRunCount; ++N) {
    uint64_t Count = (gRuns[N].End - gRuns[N].Base) / kPage;
    Entries.resize(Count);
    ssize_t Want = ssize_t(Count * sizeof(uint64_t));
    if (pread(gPagemapFd, Entries.data(), size_t(Want), off_t(gRuns[N].Base / kPage * sizeof(uint64_t))) != Want) {
      continue;
    }
    for (uint64_t P = 0; P < Count; ++P) {
      if (Written(Entries[P])) {
        Pages.push_back(gRuns[N].Base + P * kPage);
      }
    }
  }
}

} // namespace

std::vector<uint64_t> WrittenPages() {
  std::vector<uint64_t> Pages;
  if (gPagemapFd < 0) {
    return Pages;
  }
  if (gEager) {
    AddWrittenOfRuns(Pages);
    return Pages;
  }
  for (uint64_t W = gLowWord; gTouchedCount != 0 && W <= gHighWord; ++W) {
    for (uint64_t Bits = gTouched[W]; Bits != 0; Bits &= Bits - 1) {
      uint64_t Page = (W * 64 + uint64_t(__builtin_ctzll(Bits))) * kPage;
      uint64_t Entry = 0;
      if (pread(gPagemapFd, &Entry, sizeof Entry, off_t(Page / kPage * sizeof Entry)) == ssize_t(sizeof Entry) && Written(Entry)) {
        Pages.push_back(Page);
      }
    }
  }
  return Pages;
}

void Reset() {
  if (gEager) {
    // Private copies go; the file's pages come back.
    for (int N = 0; N < gRunCount; ++N) {
      madvise(reinterpret_cast<void *>(gRuns[N].Base), gRuns[N].End - gRuns[N].Base, MADV_DONTNEED);
    }
    return;
  }
  uint64_t RunStart = 0, RunStop = 0;
  uint64_t Kept = 0, LowKept = kWords, HighKept = 0;
  for (uint64_t W = gLowWord; gTouchedCount != 0 && W <= gHighWord; ++W) {
    uint64_t Keep = 0;
    if (gTouched[W] != 0 && gHeldCount != 0 && WordHeld(W)) {
      Keep = gTouched[W];
    }
    for (uint64_t Bits = Keep != 0 ? 0 : gTouched[W]; Bits != 0; Bits &= Bits - 1) {
      uint64_t Page = (W * 64 + uint64_t(__builtin_ctzll(Bits))) * kPage;
      if (gHeldCount != 0 && IsHeld(Page)) {
        Keep |= Bits & -Bits;
        continue;
      }
      if (Page != RunStop) {
        if (RunStop != RunStart) {
          Unback(RunStart, RunStop);
        }
        RunStart = Page;
      }
      RunStop = Page + kPage;
    }
    gTouched[W] = Keep;
    if (Keep != 0) {
      Kept += uint64_t(__builtin_popcountll(Keep));
      LowKept = std::min(LowKept, W);
      HighKept = W;
    }
  }
  if (RunStop != RunStart) {
    Unback(RunStart, RunStop);
  }
  gTouchedCount = Kept;
  gLowWord = LowKept;
  gHighWord = HighKept;
}

void Hold(uint64_t Base, uint64_t End) {
  if (gHeldCount < kMaxHeld) {
    gHeld[gHeldCount++] = Span{Base, End};
  }
}

void ReleaseHeld() { gHeldCount = 0; }

} // namespace emu::openbus
