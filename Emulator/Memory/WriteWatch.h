// Which pages of normal RAM and the open bus have been written, and, while an
// event runs, every store the module makes to them.
//
// Every watched page that nothing has opened is read-only. A page's first
// write since the last reset faults and marks it dirty; between events the
// page is then opened (read-write) for the emulator's own writes, and closed
// again when the next event begins. So resets, snapshots and diffs touch the
// dirty pages alone, and during an event every store to RAM or the open bus
// faults, unchanged values included: the fault resolver of the machine
// (Machine/WriteLog.h) carries it out and logs it here when the module made
// it. SMRAM is not watched this way (see TrackSmram); the register
// window's trapped pages are not either (their accesses are traced).
//
// Where faults are watched, normal RAM is a shared file mapped twice: the
// emulated view at its physical address, which the protection above covers,
// and a writable alias elsewhere, through which the emulator's own stores and
// the resolver's land as plain stores, without opening the page. The open
// bus's private copies have no alias and are written through the closed page.
//
// Loads are watched the same way: while an event runs the watched pages are
// not even readable (ReadsWatched()), so every load from them faults too, and
// the resolver carries it out and logs those of the module in a second log,
// each with the number of service calls logged before it, so that a reader
// can tell what the module read before and after a given call. An SMI
// closes less (SetReadReach): RAM, and the open-bus pages it can reach; and
// RAM stays closed after it until the first fault on RAM (HandleFault opens
// it whole) or an event that wants it open, so that a run of SMIs does not
// pay a protection change of all of RAM twice an SMI.
// ZULD_READ_LOG=off leaves loads alone, for the cost of the rest.
//
// Where the kernel offers it (userfaultfd's asynchronous write-protect and
// PAGEMAP_SCAN), it tracks RAM's dirty pages instead: RAM stays writable, a
// write to a clean page is noted in the kernel without a signal, and a scan
// collects the pages written whenever the dirty set is asked for. The first
// event whose stores fault (the image's) puts RAM under protection for good.
// ZULD_DIRTY_PAGES=mprotect in the environment keeps the protection from
// the start.
//
// Where a fault cannot be resumed exactly (valgrind), nothing is protected:
// Mode::Diff, and the log of an event is the diff of memory across it,
// without the writes of unchanged values and with the emulator's own. With
// ZULD_WRITE_LOG=off in the environment nothing is watched or logged
// (Mode::Off), for instruction counts of the rest.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ucontext.h>
#include <vector>

namespace emu::writewatch {

enum class Mode : uint8_t { Faults, Diff, Off };
// How the dirty pages of RAM are known (the open bus's always by protection).
enum class DirtyTracking : uint8_t { Kernel, Protection, None };

struct WriteRecord {
  uint64_t Address;
  uint64_t Value; // the Width bytes stored, little-endian
  uint32_t Event;
  uint8_t Width; // 1 to 8
};

struct ReadRecord {
  uint64_t Address;
  uint64_t Value; // the Width bytes read, little-endian
  uint64_t Calls; // service calls logged before the load
  uint32_t Event;
  uint8_t Width; // 1 to 8
};

// Decided once per process, before any window is mapped.
Mode CurrentMode();
// The protection of a closed page: read-only where faults are watched, and
// no access at all while an event whose loads are watched runs.
int RamProtection();
// True where loads are watched during events; ReadsArmed while they are.
bool ReadsWatched();
bool ReadsArmed();
// Known once RAM is mapped; Protection from the first event whose stores
// fault.
DirtyTracking Tracking();
const char *TrackingName(DirtyTracking T);
// Maps Length bytes at Address and nowhere else, replacing nothing
// (MAP_FIXED_NOREPLACE, MAP_NORESERVE added to Flags).
bool MapExactly(uint64_t Address, uint64_t Length, int Prot, int Flags, int Fd);
// Maps normal RAM at [Base, Base + Length) with RamProtection(): the shared
// file and its alias where faults are watched, else private anonymous
// memory; false, mapping nothing there, when the view cannot be placed.
bool MapRam(uint64_t Base, uint64_t Length);
// Gives whole pages of RAM back: they read zero again. Neither opens nor
// closes them.
void ZeroRam(uint64_t Base, uint64_t Length);

// Marks the page of Address dirty and, between events, opens it; between
// events, too, opens RAM left closed by the last SMI. False when the fault
// is not one for this layer (a read of anything else, an unwatched page, an
// event running). Async-signal-safe.
bool HandleFault(siginfo_t *Info, ucontext_t *Context);

// The back door's copy: dirty pages, through closed pages if an event runs.
void HostWrite(uint64_t Address, const void *Data, size_t Length);
// Stores into watched memory whatever its protection, marking it dirty; for
// the fault resolver. Async-signal-safe.
bool ForcedWrite(uint64_t Address, const void *Data, size_t Length);

// SMRAM's written pages, where the kernel tracks them (as for RAM, and
// with ZULD_DIRTY_PAGES=mprotect not at all): nothing faults, and a store
// into a page the last scan reported is noted in the kernel. TrackSmram
// registers the window once it is mapped, and is true where it is tracked.
// WrittenSmram appends the pages of [Base, End) written since a scan last
// reported them, and is false where nothing tracks SMRAM (no such kernel, a
// child of fork, valgrind): the caller then compares a copy instead. One
// reader at a time: a scan reports each write once.
bool TrackSmram(uint64_t Base, uint64_t Length);
bool WrittenSmram(uint64_t Base, uint64_t End, std::vector<uint64_t> &Pages);

// Pages of the trapped MMIO window: never watched.
void Exclude(uint64_t Base, uint64_t End);
void IncludeAll();
bool Excluded(uint64_t Page);
bool Watched(uint64_t Page);

// Pages written since the last reset, in order.
std::vector<uint64_t> DirtyPages();
bool Dirty(uint64_t Page);
void MarkDirty(uint64_t Page);
// Zeroes the dirty RAM pages and closes them; forgets the dirty open-bus
// pages, which the open bus gives back to its reservation.
void ResetDirtyRam();
void ForgetDirtyOpenBus();

// Opens a page for the emulator, or the page an instruction being stepped
// writes; closes every opened page. Async-signal-safe.
void Open(uint64_t Page);
void CloseAll();

// Events: starts a fresh log; with Faults, closes what is open so that
// every store of the event faults and is logged. Without (the compiler's
// hooks log the stores), pages stay open and a first write only marks its
// page dirty, as between events. With Faults and Reads, where loads are
// watched, the pages are closed to loads too.
void Arm(uint32_t Event, bool Faults = true, bool Reads = true);
// What the next armed event closes to loads, when not every watched page:
// all of RAM and, of the open bus, the watched pages of these sorted runs
// ([Base, End) page-aligned, at most kReachRuns; more closes everything).
// A few system calls where closing every backed open-bus page walks them
// all; the rest of the open bus stays readable, its loads unlogged. Disarm
// forgets it.
struct PageRun {
  uint64_t Base;
  uint64_t End;
};
constexpr size_t kReachRuns = 32;
void SetReadReach(const PageRun *Runs, size_t Count);
// The protection a closed Page takes now (RamProtection, or read-only
// outside the reach).
int ClosedProtection(uint64_t Page);
void Disarm();
bool Armed();
uint32_t CurrentEvent();

// The log of the event running or last run. Bounded: records past
// kLogCapacity are counted in Dropped. Async-signal-safe.
constexpr size_t kLogCapacity = 16384;
void Log(uint64_t Address, uint8_t Width, uint64_t Value);
const WriteRecord *Records();
size_t RecordCount();
uint64_t Dropped();

// The log of the module's loads, the same way. Counter, when set, is the
// service gate's count of logged calls (null: 0 for every load).
void SetCallCounter(const uint64_t *Counter);
uint64_t CallsNow();
void LogRead(uint64_t Address, uint8_t Width, uint64_t Value);
const ReadRecord *ReadRecords();
size_t ReadRecordCount();
uint64_t ReadsDropped();
// Reads watched memory whatever its protection. Async-signal-safe.
bool ForcedRead(uint64_t Address, void *Out, size_t Length);

// Protection faults taken since the process started, for benchmarks.
uint64_t FaultCount();
void CountFault();

} // namespace emu::writewatch
