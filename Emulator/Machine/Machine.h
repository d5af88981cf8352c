// One emulated server running the module: it composes the physical memory,
// the I/O bus and the board's devices, the processor, the SMM core with the
// other SMM drivers' protocols, and the boot/DXE side, all built from one
// PlatformConfig. Its events are what a platform does to an SMM driver: load
// it, signal End-of-DXE and ready-to-lock, raise software SMIs, call its
// protocol. Each event runs under the fault guard and the watchdog; once the
// module has faulted or hung, the machine refuses further events.
//
// The watchdog gives every event a budget on the virtual clock, which every
// bus and MMIO access advances: a poll without its bound reaches it. Code
// that touches no device leaves that clock still, so a backstop on this
// thread's CPU time ends it too, and counts again while the virtual clock
// moves: a module that touches devices, however slowly each access is
// trapped, is the virtual clock's to end, by the same budget on both forms.
// A hang is reported as a module fault is, with where the module was.
// ZULD_WATCHDOG=VIRTUAL_MS,HOST_MS in the environment sets both budgets.
//
// The module is the host build (a shared object) or the shipped PE32+
// image, loaded into SMRAM with its processor-facing instructions trapped;
// the service tables, memory and devices are the same for both.
//
// The windows of physical memory are the process's, so one machine lives at
// a time; a second one is refused with std::logic_error.
#pragma once

#include "Bus/AccessTrace.h"
#include "Bus/IoBus.h"
#include "Bus/VirtualClock.h"
#include "Dxe/BootServices.h"
#include "Machine/Board.h"
#include "Machine/BufferCheckWatch.h"
#include "Core/FaultPlan.h"
#include "Machine/GuardedCall.h"
#include "Core/MemoryLayout.h"
#include "Machine/ModuleImage.h"
#include "Machine/WriteLog.h"
#include "Config/PlatformConfig.h"
#include "Machine/Processor.h"
#include "Memory/PhysicalMemory.h"
#include "Smm/PeerDrivers.h"
#include "Smm/SaveState.h"
#include "Smm/SmmCore.h"
#include "Smm/SwDispatcher.h"
#include "Smm/VariableStore.h"

#include <array>
#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emu {

struct SmiResult {
  bool Ran = false;                 // false: refused, the module had already failed
  bool Handled = false;             // at least one handler was registered for the value
  std::vector<EFI_STATUS> Statuses; // of each handler called, in order
  std::string Fault;                // set when the module faulted or hung during the SMI
  std::string Refused;              // the handlers point into an unloaded image and were not called
  UINTN ExecutingCpu = 0;           // gSmst->CurrentlyExecutingCpu while the handlers ran
};

struct ServiceCallResult {
  bool Ran = false;
  bool Found = false; // the module's service protocol was in the SMM database
  EFI_STATUS Status = EFI_NOT_FOUND;
  INT32 Result = 0; // the caller's variable afterwards
  std::string Fault;
  std::string Refused; // the interface lies in an unloaded image and was not called
};

// Which build of the module a machine runs.
struct ModuleChoice {
  bool Image = false;
  std::string ImagePath; // empty: LoadedImage::DefaultPath()
  std::string MapPath;   // the image's link map; empty: its own symbol table names it

  static ModuleChoice HostBuild() { return {}; }
  static ModuleChoice ShippedImage(std::string Path = "", std::string Map = "") { return {true, std::move(Path), std::move(Map)}; }
};

// What ran, for a report.
struct ModuleIdentity {
  bool Image = false;
  std::string Path;
  std::string Sha256; // of the image file
  uint64_t Base = 0;  // where the image lies in SMRAM
  uint64_t Size = 0;
};

// One library constructor's answer at load: the function's name and status.
struct ConstructorStatus {
  std::string Function;
  EFI_STATUS Status = 0;
};

class LoadedImage;
class ImageTraps;
class MmioTraps;

class Machine {
public:
  explicit Machine(const PlatformConfig &Config = PlatformConfig(), ModuleChoice Choice = ModuleChoice());
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine as a new one on Config would be, for a fuzzer's next input:
  // memory wiped, every device, service and table built again from Config,
  // the module's data as before its first load; the windows' mappings, the
  // open module and its trapped register window are kept. Only for the host
  // build (std::logic_error otherwise).
  void Reset(const PlatformConfig &Config);

  // Runs the module entry with a fresh image handle and the system table.
  // EFI_ABORTED when the module faulted or hung (see ModuleFault), or the
  // machine had already refused events; EFI_ALREADY_STARTED the second time.
  // Throws std::runtime_error when the module cannot be opened (an image
  // the loader refuses: ImageRefused, and nothing of it is loaded).
  EFI_STATUS Load();
  EFI_STATUS SignalEndOfDxe();
  EFI_STATUS SignalReadyToLock();
  // Cpu raised the SMI (its save state holds the caller's registers);
  // ExecutingCpu runs the handlers, by default another CPU whenever there
  // are several (SwDispatcher::DefaultExecutingCpu).
  SmiResult RaiseSwSmi(UINT8 Value, UINTN Cpu, std::optional<UINTN> ExecutingCpu = std::nullopt);
  bool SetSavedRegister(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, uint64_t Value);
  // Calls RequestOperation of the module's service protocol as another SMM
  // driver would: located in the SMM database, Result in that driver's SMRAM.
  ServiceCallResult CallRequestOperation(bool NullThis, bool NullResult, INT32 InitialResult);

  // Runs Body (which calls into the module) under the guard, as an event:
  // its writes outside SMRAM are logged (EventWrites). False when refused
  // or when the module faulted or hung.
  template <class Fn> bool Call(Fn &&Body) {
    if (mFault) {
      return false;
    }
    mMemory.BeginEvent(++mEvents);
    ArmWatchdog();
    GuardOutcome Outcome = Guarded(Body);
    DisarmWatchdog();
    mMemory.EndEvent();
    return Finish(Outcome);
  }

  // Twenty times the longest healthy event of the examples (two console
  // waits at their bound on a stuck UART, about 0.5 s).
  static constexpr uint64_t kEventBudgetNs = 10'000'000'000ull;
  // Host CPU time: far beyond what any healthy event takes under valgrind,
  // and under the fuzzing engines' own timeouts.
  static constexpr uint64_t kHostBackstopMs = 10'000;
  // Each event's budget from now on; 0 leaves that half of the watchdog off.
  void SetEventBudget(uint64_t VirtualNs, uint64_t HostMs) {
    mBudgetNs = VirtualNs;
    mBackstopMs = HostMs;
  }

  // What the module stored outside SMRAM during the last event, in order;
  // the emulator's own writes are not there.
  std::vector<writewatch::WriteRecord> EventWrites() const { return mMemory.EventWrites(); }
  // What the module loaded from outside SMRAM during the last event, in
  // order, each with the count of service calls logged before it (a
  // ServiceCall's Sequence is that count after it).
  std::vector<writewatch::ReadRecord> EventReads() const { return mMemory.EventReads(); }
  // Events run so far; the number of the last one.
  uint32_t Events() const { return mEvents; }
  const WriteLog &Writes() const { return mWriteLog; }

  // A module function or global, by name (the image's link map names its
  // public symbols); opens the module for this machine.
  template <class T> T *Symbol(const char *Name) { return reinterpret_cast<T *>(LookupSymbol(Name)); }
  void *LookupSymbol(const char *Name);
  // Opens the module without running it; throws as Load does.
  void Open() { OpenModule(); }
  ModuleIdentity Identity();
  // The module function a return address at ModuleOffset goes back into
  // (what a breakpoint record names in either build); empty when unknown.
  std::string FunctionAt(uint64_t ModuleOffset);
  // True when the image runs and this host cannot make cpuid fault, so the
  // image reads the host's CPUID instead of the machine's answers.
  bool ImageSeesHostCpuid() const;
  bool Loaded() const { return mLoaded; }
  // After a failed load the module's image is gone: what it left registered
  // and every call the platform would make into it, since the last call.
  std::vector<FenceFinding> TakeFenceFindings() { return mFence.Take(); }
  const CodeFence &Fence() const { return mFence; }
  std::optional<EFI_STATUS> LoadStatus() const { return mLoadStatus; }
  // The module's calls of its buffer check in the last event, where the
  // module names one (SmmIsBufferOutsideSmmValid); empty otherwise.
  const std::vector<BufferCheckCall> &BufferChecks();
  bool BufferCheckWatched() const { return mCheckWatch != nullptr && mCheckWatch->Installed(); }
  // The module names its public symbols and the buffer check is not among
  // them (a module that never checks, whose linker dropped it): no block of
  // it is ever accepted.
  bool BufferCheckAbsent() const { return mCheckAbsent; }
  // What the platform answered the module at load and at each End-of-DXE
  // and ready-to-lock: what a model of the buffer check must learn to
  // judge a later SMI.
  struct DeliveredCalls {
    std::vector<ServiceCall> Load;
    std::vector<std::pair<bool, std::vector<ServiceCall>>> Events; // true: End-of-DXE
  };
  const DeliveredCalls &Delivered() const { return mDelivered; }
  // What each library constructor returned at load, in start-up order, as
  // the module recorded it (both builds keep the same record); empty before
  // load or for a module that keeps none.
  const std::vector<ConstructorStatus> &ConstructorStatuses() const { return mConstructorStatuses; }

  // Observation.
  const PlatformConfig &Config() const { return mConfig; }
  std::vector<ServiceCall> ServiceCalls() const { return mGate.Calls(); }
  ServiceGate &Services() { return mGate; }
  const PoolStats &SmmPoolStats() const { return mSmm.SmmPool().Stats(); }
  const PoolStats &BootPoolStats() const { return mBoot.BootPool().Stats(); }
  // Heap corruption and frees of pointers no pool handed out, both pools.
  std::vector<std::string> PoolProblems() const;
  // How many of each list there are now; what came after such a mark.
  using PoolMark = std::array<size_t, 4>;
  PoolMark PoolProblemMark() const;
  std::vector<std::string> PoolProblemsSince(const PoolMark &Mark) const;
  VariableStore &Variables() { return mVariables; }
  const std::vector<BreakpointRecord> &Breakpoints() const { return mCpu.Breakpoints(); }
  const std::optional<std::string> &ModuleFault() const { return mFault; }
  AccessTrace &Trace() { return mTrace; }
  VirtualClock &Clock() { return mClock; }
  PhysicalMemory &Memory() { return mMemory; }
  IoBus &Bus() { return mBus; }
  Board &Devices() { return mBoard; }
  // The bytes at [Address, Address + Length) as the module's loads find
  // them: the register window's from the device (no read of it counted or
  // noted), the rest from memory; false when any byte is not emulated.
  bool ReadAsSeen(uint64_t Address, void *Out, size_t Length);
  Processor &Cpu() { return mCpu; }
  SmmCore &Smm() { return mSmm; }
  BootServices &Boot() { return mBoot; }
  SwDispatcher &SwSmi() { return mSwDispatch; }
  SaveState &SavedState() { return mSaveState; }
  OperationDriver &Operation() { return mOperation; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() const { return mSmm.Smst(); }
  EFI_SYSTEM_TABLE *SystemTable() const { return mBoot.SystemTable(); }

private:
  // First member: refuses a second machine before anything touches memory.
  struct Exclusive {
    Exclusive();
    ~Exclusive();
  };

  // What the constructor does once the parts are built, and Reset again.
  void Wire();
  void OpenModule();
  void WatchBufferCheck(void *Function);
  // Points the open host module at this machine: its data restored, its
  // port and access log, the register window trapped.
  void BindHostModule(ModuleImage &Image);
  // The register window's pages fault, where they are open bus, so that the
  // module's plain loads and stores there reach the device on either build.
  bool TrapWindow();
  ModuleImage &HostModule();
  bool Finish(const GuardOutcome &Outcome);
  void ArmWatchdog();
  void DisarmWatchdog();
  static void OnDeadline(void *Data);
  // Where the module is now, as ", at ZuldMovraSmm.so+0x1234 in F, called from G".
  std::string ModuleWhereabouts();
  // The same from an instruction (Exact, 0 for none) and the return
  // addresses below it; WithAddress false leaves out the ", at ...".
  std::string Placement(uint64_t Exact, const std::vector<uint64_t> &Returns, bool WithAddress);
  bool InModuleCode(uint64_t Address) const;
  std::string FunctionOf(uint64_t Address, bool ReturnAddress);
  EFI_STATUS Signal(const EFI_GUID &Protocol);
  // The load that was event Event failed: the image is dropped.
  void DropImage(uint32_t Event, uint64_t CallsBefore);

  Exclusive mExclusive;
  PlatformConfig mConfig;
  VirtualClock mClock;
  AccessTrace mTrace;
  PhysicalMemory mMemory;
  WriteLog mWriteLog;
  uint32_t mEvents = 0;
  uint32_t mPlayed = 0; // events asked for, run or refused: a scenario's event index
  CodeFence mFence;
  IoBus mBus;
  ServiceGate mGate;
  SmmCore mSmm;
  SwDispatcher mSwDispatch;
  SaveState mSaveState;
  VariableStore mVariables;
  OperationDriver mOperation;
  BootServices mBoot;
  Board mBoard;
  Processor mCpu;
  ModuleImage *mModule = nullptr;
  ModuleChoice mChoice;
  Pool mImagePages{"SMRAM image pages", layout::kSmmImage, layout::kSmmImageEnd - layout::kSmmImage};
  std::unique_ptr<LoadedImage> mImage;
  std::unique_ptr<ImageTraps> mTraps;
  std::unique_ptr<MmioTraps> mHostTraps;
  std::unique_ptr<BufferCheckWatch> mCheckWatch;
  bool mCheckAbsent = false;
  bool mWindowTrapped = false;
  uint64_t mTrappedWindow = 0;
  bool mLoaded = false;
  std::optional<EFI_STATUS> mLoadStatus;
  DeliveredCalls mDelivered;
  std::vector<ConstructorStatus> mConstructorStatuses;
  void ReadConstructorStatuses();
  std::optional<std::string> mFault;
  uint64_t mBudgetNs = kEventBudgetNs;
  uint64_t mBackstopMs = kHostBackstopMs;
  std::string mHang; // the reason a watchdog jump carries
};

} // namespace emu
