#include "Machine/Machine.h"

#include "Core/Guids.h"
#include "Image/ImageLoader.h"
#include "Image/ImageTraps.h"
#include "Image/MmioTraps.h"
#include "Memory/AccessHooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <unwind.h>
#include <memory>
#include <stdexcept>

namespace emu {

namespace {

// Plain process-wide flag without locking, so machines have to be created and destroyed from one
// thread at a time.
bool gMachineLive = false;
// Counts loads across machines, so a new machine in the same process goes on with the next handle
// instead of repeating the first.
uint64_t gImageCount = 0;

// Image handles: tokens above the boot database's own, fresh per load.
constexpr uint64_t kImageHandleBase = layout::kBootTokens + 0x8000;

} // namespace

// The throw comes before the flag is set. A refused machine never finishes constructing this
// member, so its destructor does not run and the live machine keeps its claim.
Machine::Exclusive::Exclusive() {
  if (gMachineLive) {
    throw std::logic_error("another Machine is alive: the emulated memory belongs to one machine at a time");
  }
  gMachineLive = true;
}

// As the first member this is destroyed last, so the claim is given up only after the memory, bus
// and devices have been torn down.
Machine::Exclusive::~Exclusive() { gMachineLive = false; }

Machine::Machine(const PlatformConfig &Config, ModuleChoice Choice)
    : mConfig(Config), mMemory(mClock, mTrace), mBus(mClock, mTrace), mGate(Config.Faults), mSmm(mGate, Config.NumberOfCpus),
      mSwDispatch(mGate), mSaveState(mGate, Config.NumberOfCpus, Config.CpuRegisters), mVariables(mGate),
      mOperation(mGate, Config.Protocols.OperationStatus), mBoot(mGate, mConfig, mSmm.Smst()),
      mBoard(mConfig.Board, mClock, mBus, AttachMmioTo(mMemory)), mCpu(mClock, mTrace, mBus, mMemory, mConfig.Cpuid) {
  mChoice = std::move(Choice);
  Wire();
}

void Machine::Wire() {
  mCpu.SetConsoleCounter([this] { return mBoard.Uart(0).Transcript().size(); });

  // The other SMM drivers loaded before this one.
  ProtocolDatabase &Db = mSmm.Database();
  auto Publish = [&Db](bool Present, const EFI_GUID &Guid, VOID *Interface) {
    if (Present) {
      EFI_HANDLE Handle = nullptr;
      Db.Install(&Handle, Guid, Interface);
    }
  };
  const PeerProtocols &P = mConfig.Protocols;
  Publish(P.SwDispatch2, guids::kSmmSwDispatch2, mSwDispatch.Protocol());
  Publish(P.SmmCpu, guids::kSmmCpu, mSaveState.Protocol());
  Publish(P.SmmVariable, guids::kSmmVariable, mVariables.Protocol());
  Publish(P.PointerChecker, guids::kPointerChecker, PointerCheckerInterface());
  Publish(P.Operation, guids::kMovraSmmOperation, mOperation.Protocol());
  writewatch::SetCallCounter(mGate.SequenceCounter());
  mGate.WatchHanded([this] { return mMemory.EventReadCount(); });
  mSmm.Database().SetFence(&mFence);
  mSwDispatch.SetFence(&mFence);
  mFence.SetNamer([this](uint64_t Address) {
    return mImage ? mImage->SymbolAt(Address) : mModule != nullptr ? mModule->SymbolAt(Address) : std::string();
  });
  // ZULD_WATCHDOG=VIRTUAL_MS,HOST_MS: other budgets, for tests of hangs that
  // would take the defaults' seconds; anything else leaves the defaults.
  if (const char *Setting = std::getenv("ZULD_WATCHDOG")) {
    char *End = nullptr;
    const unsigned long long VirtualMs = std::strtoull(Setting, &End, 10);
    if (End != Setting && *End == ',') {
      const char *Host = End + 1;
      const unsigned long long HostMs = std::strtoull(Host, &End, 10);
      if (End != Host && *End == '\0' && VirtualMs < UINT64_MAX / 1'000'000) {
        SetEventBudget(VirtualMs * 1'000'000, HostMs);
      }
    }
  }
}

void Machine::Reset(const PlatformConfig &Config) {
  if (mChoice.Image) {
    throw std::logic_error("only a machine running the host build resets to a new platform");
  }
  // The platform's parts go in the reverse of the order they were built,
  // memory is wiped with the register window left trapped, and the parts
  // come back in place, on the new tables: whatever holds a reference to
  // one finds it where it was.
  std::destroy_at(&mCpu);
  std::destroy_at(&mBoard);
  std::destroy_at(&mBoot);
  std::destroy_at(&mOperation);
  std::destroy_at(&mVariables);
  std::destroy_at(&mSaveState);
  std::destroy_at(&mSwDispatch);
  std::destroy_at(&mSmm);
  std::destroy_at(&mGate);
  std::destroy_at(&mBus);
  std::destroy_at(&mFence);
  std::destroy_at(&mWriteLog);
  mMemory.ResetKeepingTraps();
  mConfig = Config;
  std::destroy_at(&mTrace);
  std::construct_at(&mTrace);
  std::destroy_at(&mClock);
  std::construct_at(&mClock);
  std::construct_at(&mWriteLog);
  std::construct_at(&mFence);
  std::construct_at(&mBus, mClock, mTrace);
  std::construct_at(&mGate, mConfig.Faults);
  std::construct_at(&mSmm, mGate, mConfig.NumberOfCpus);
  std::construct_at(&mSwDispatch, mGate);
  std::construct_at(&mSaveState, mGate, mConfig.NumberOfCpus, mConfig.CpuRegisters);
  std::construct_at(&mVariables, mGate);
  std::construct_at(&mOperation, mGate, mConfig.Protocols.OperationStatus);
  std::construct_at(&mBoot, mGate, mConfig, mSmm.Smst());
  std::construct_at(&mBoard, mConfig.Board, mClock, mBus, AttachMmioTo(mMemory));
  std::construct_at(&mCpu, mClock, mTrace, mBus, mMemory, mConfig.Cpuid);
  mEvents = 0;
  mPlayed = 0;
  if (mCheckWatch != nullptr) {
    mCheckWatch->Restart();
  }
  mLoaded = false;
  mLoadStatus.reset();
  mConstructorStatuses.clear();
  mDelivered = DeliveredCalls{};
  mFault.reset();
  mHang.clear();
  mBudgetNs = kEventBudgetNs;
  mBackstopMs = kHostBackstopMs;
  Wire();
  if (mModule == nullptr) {
    return;
  }
  // The window moved or went: trapped afresh.
  if (mWindowTrapped && (mBoard.Window() == nullptr || mBoard.WindowBase() != mTrappedWindow)) {
    mMemory.ReleaseTraps();
    mWindowTrapped = false;
  }
  BindHostModule(*mModule);
}

Machine::~Machine() {
  writewatch::SetCallCounter(nullptr);
  mCheckWatch.reset();
  mTraps.reset();
  mHostTraps.reset();
  mImage.reset();
  mMemory.ReleaseTraps();
  if (mModule != nullptr) {
    if (HOST_CPU_PORT **Port = mModule->Symbol<HOST_CPU_PORT *>(HOST_CPU_PORT_SYMBOL)) {
      *Port = nullptr;
    }
    hooks::Detach();
    ModuleImage::Release(this);
  }
}

void Machine::OpenModule() {
  if (!mChoice.Image) {
    HostModule();
    return;
  }
  if (mImage) {
    return;
  }
  std::string Path = mChoice.ImagePath.empty() ? LoadedImage::DefaultPath() : mChoice.ImagePath;
  mImage = std::make_unique<LoadedImage>(Path, mImagePages, mChoice.MapPath);
  mTraps = std::make_unique<ImageTraps>(*mCpu.Port(), *mImage);
  if (TrapWindow()) {
    mTraps->AddMmio(mBoard.WindowBase(), RegisterWindow::kSize);
  }
  mCpu.SetModuleBase(mImage->Base());
  mWriteLog.SetModuleCode(mImage->Base(), mImage->Base() + mImage->Size());
  void *Check = mImage->Lookup("SmmIsBufferOutsideSmmValid");
  mCheckAbsent = Check == nullptr && mImage->HasSymbols();
  WatchBufferCheck(Check);
}

void Machine::WatchBufferCheck(void *Function) {
  if (Function == nullptr || mCheckWatch != nullptr) {
    return;
  }
  mCheckWatch = std::make_unique<BufferCheckWatch>([this] { return mMemory.EventReadCount(); }, &mEvents);
  if (!mCheckWatch->Install(Function)) {
    mCheckWatch.reset();
  }
}

const std::vector<BufferCheckCall> &Machine::BufferChecks() {
  static const std::vector<BufferCheckCall> kNone;
  return mCheckWatch != nullptr ? mCheckWatch->Calls() : kNone;
}

void *Machine::LookupSymbol(const char *Name) {
  OpenModule();
  return mImage ? mImage->Lookup(Name) : HostModule().Lookup(Name);
}

// Opens the module first, so asking for the identity can throw just as loading can. The host build
// reports only its path, with an empty hash and zero base and size.
ModuleIdentity Machine::Identity() {
  OpenModule();
  if (mImage) {
    return ModuleIdentity{true, mImage->Path(), mImage->Sha256(), mImage->Base(), mImage->Size()};
  }
  return ModuleIdentity{false, HostModule().Path(), "", 0, 0};
}

// Offset 0x40 is looked up as base + 0x3F. Offset 0 stays 0, since subtracting from it would wrap
// around.
std::string Machine::FunctionAt(uint64_t ModuleOffset) {
  OpenModule();
  // A return address may be the first byte after its function: name the call.
  uint64_t At = ModuleOffset == 0 ? 0 : ModuleOffset - 1;
  return mImage ? mImage->SymbolAt(mImage->Base() + At) : HostModule().SymbolAt(HostModule().Base() + At);
}

bool Machine::ImageSeesHostCpuid() const { return mChoice.Image && !ImageTraps::CpuidFaulting(); }

// Memory is read first and decides success; bytes inside the register window are then overwritten
// with the device's view. For a 4-byte read at the window's base - 2, bytes 0 and 1 stay from
// memory while bytes 2 and 3 become Peek(0) and Peek(1).
bool Machine::ReadAsSeen(uint64_t Address, void *Out, size_t Length) {
  if (!mMemory.Read(Address, Out, Length)) {
    return false;
  }
  // Untrapped, the window is open bus to the module's loads and stores.
  RegisterWindow *Window = mWindowTrapped ? mBoard.Window() : nullptr;
  uint64_t Base = mBoard.WindowBase();
  for (size_t N = 0; Window != nullptr && N < Length; ++N) {
    // The first comparison keeps the unsigned subtraction from wrapping for addresses below the
    // window.
    if (Address + N >= Base && Address + N - Base < RegisterWindow::kSize) {
      static_cast<uint8_t *>(Out)[N] = Window->Peek(Address + N - Base);
    }
  }
  return true;
}

bool Machine::TrapWindow() {
  // Without the decoder nothing could carry the trapped accesses out.
  mWindowTrapped = mWindowTrapped ||
                   (DecoderPresent() && mBoard.Window() != nullptr && mMemory.ProtectForTraps(mBoard.WindowBase(), RegisterWindow::kSize));
  mTrappedWindow = mWindowTrapped ? mBoard.WindowBase() : 0;
  return mWindowTrapped;
}

ModuleImage &Machine::HostModule() {
  if (mModule == nullptr) {
    ModuleImage &Image = ModuleImage::Acquire(this);
    if (Image.Symbol<HOST_CPU_PORT *>(HOST_CPU_PORT_SYMBOL) == nullptr) {
      ModuleImage::Release(this);
      throw std::runtime_error("the module " + Image.Path() + " exports no " HOST_CPU_PORT_SYMBOL);
    }
    mModule = &Image;
    BindHostModule(Image);
  }
  return *mModule;
}

void Machine::BindHostModule(ModuleImage &Image) {
  // Its data as it was before the first load: the port and the log first.
  Image.RestoreData();
  *Image.Symbol<HOST_CPU_PORT *>(HOST_CPU_PORT_SYMBOL) = mCpu.Port();
  // A module built without the hooks (or before them) reports no access.
  const UINT32 *Hooked = Image.Symbol<const UINT32>(HOST_ACCESS_HOOKS_SYMBOL);
  hooks::Attach(Image.Symbol<HOST_ACCESS_LOG *>(HOST_ACCESS_LOG_SYMBOL), Image.Symbol<HOST_ACCESS_WINDOW>(HOST_ACCESS_WINDOW_SYMBOL),
                Hooked != nullptr ? *Hooked : 0);
  mCpu.SetModuleBase(Image.Base());
  mWriteLog.SetModuleCode(Image.Low(), Image.High());
  if (!mWindowTrapped) {
    mHostTraps.reset();
    mHostTraps = std::make_unique<MmioTraps>(*mCpu.Port(), Image.Low(), Image.High());
    if (TrapWindow()) {
      mHostTraps->AddMmio(mBoard.WindowBase(), RegisterWindow::kSize);
    }
    WatchBufferCheck(Image.Lookup("SmmIsBufferOutsideSmmValid"));
  }
}

bool Machine::Finish(const GuardOutcome &Outcome) {
  if (Outcome.Returned()) {
    return true;
  }
  if (Outcome.What == GuardOutcome::Kind::Hang) {
    std::string Reason = Outcome.Description;
    if (Outcome.Rip != 0) {
      // Stopped at an instruction: placed as a fault is, from the frames.
      Reason = Reason.substr(0, Reason.rfind(", at ")) + Placement(Outcome.Rip, Outcome.Callers, true);
    }
    mFault = "module hang: " + Reason;
    return false;
  }
  std::string Where;
  if (InModuleCode(Outcome.Rip)) {
    Where = Placement(Outcome.Rip, Outcome.Callers, false);
  } else if (std::string From = Placement(0, Outcome.Callers, true); !From.empty()) {
    // Emulator or library code the module called: name the module's call.
    Where = ", called by the module" + From.substr(1);
  }
  mFault = "module fault: " + Outcome.Description + Where;
  return false;
}

void Machine::ArmWatchdog() {
  if (mBudgetNs != 0) {
    mClock.SetDeadline(mClock.NowNs() + mBudgetNs, OnDeadline, this);
  }
  if (mBackstopMs != 0) {
    if (mImage) {
      ArmHangBackstop(mBackstopMs, mImage->Base(), mImage->Base() + mImage->Size(), mClock.NowAddress());
    } else if (mModule != nullptr) {
      ArmHangBackstop(mBackstopMs, mModule->Low(), mModule->High(), mClock.NowAddress());
    }
  }
}

void Machine::DisarmWatchdog() {
  mClock.ClearDeadline();
  DisarmHangBackstop();
}

// Runs inside the module's own call chain, so the whereabouts are collected before the call is
// abandoned. The text is kept in mHang because control does not return here and the reason must
// outlive this frame.
void Machine::OnDeadline(void *Data) {
  Machine &M = *static_cast<Machine *>(Data);
  char Budget[48];
  std::snprintf(Budget, sizeof Budget, "%g s", double(M.mBudgetNs) / 1e9);
  M.mHang = std::string("the event ran past its budget of ") + Budget + " on the virtual clock" + M.ModuleWhereabouts();
  AbandonGuardedCall(M.mHang.c_str());
}

std::string Machine::FunctionOf(uint64_t Address, bool ReturnAddress) {
  // A return address may be the first byte after its function: name the call.
  const uint64_t At = ReturnAddress ? Address - 1 : Address;
  std::string Name;
  if (mImage) {
    Name = mImage->Contains(At) ? mImage->SymbolAt(At) : "";
  } else if (mModule != nullptr && mModule->Contains(At)) {
    Name = mModule->SymbolAt(At);
  }
  // A C++ name as its source writes it, without the parameter list: the
  // image's names are decorated as its toolchain does, "?Name@@...".
  if (Name.size() > 1 && Name[0] == '?') {
    // "?Poll@@YAXXZ" has its first '@' at index 5, so four characters from index 1 give "Poll".
    return Name.substr(1, Name.find('@') - 1);
  }
  int Status = -1;
  // "_ZN3emu4PollEi" becomes "emu::Poll(int)" and is cut to "emu::Poll". A name that does not
  // demangle is kept as it is. The buffer comes from malloc, hence free.
  if (char *Plain = abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status); Plain != nullptr) {
    Name = Plain;
    std::free(Plain);
    Name = Name.substr(0, Name.find('('));
  }
  return Name;
}

bool Machine::InModuleCode(uint64_t Address) const {
  return mImage ? mImage->Contains(Address) : mModule != nullptr && mModule->Contains(Address);
}

std::string Machine::Placement(uint64_t Exact, const std::vector<uint64_t> &Returns, bool WithAddress) {
  struct Frame {
    uint64_t At;
    std::string Function;
  };
  std::vector<Frame> Frames;
  auto Add = [&](uint64_t Address, bool Return) {
    const uint64_t At = Return ? Address - 1 : Address;
    if (Address != 0 && InModuleCode(At)) {
      Frames.push_back(Frame{At, FunctionOf(Address, Return)});
    }
  };
  Add(Exact, false);
  for (uint64_t Return : Returns) {
    Add(Return, true);
  }
  if (Frames.empty()) {
    return "";
  }
  // The host module's access hooks are hidden and have no name: the
  // function that called one is where the module was.
  size_t First = 0;
  while (First < Frames.size() && Frames[First].Function.empty()) {
    ++First;
  }
  if (First == Frames.size()) {
    First = 0;
  }
  std::string Out = WithAddress ? ", at " + CodeAddressName(Frames[First].At) : "";
  std::string Last = Frames[First].Function;
  Out += Last.empty() ? "" : " in " + Last;
  int Named = 1;
  for (size_t I = First + 1; I < Frames.size() && Named < 5; ++I) {
    const std::string &Function = Frames[I].Function;
    if (Function.empty() || Function == Last) {
      continue;
    }
    Out += (Named == 1 ? ", called from " : " < ") + Function;
    Last = Function;
    ++Named;
  }
  return Out;
}

std::string Machine::ModuleWhereabouts() {
  // The image reaches the clock from a trapped instruction, whose address the
  // guard keeps; the host build through calls, whose return addresses the
  // stack holds.
  if (mImage) {
    return Placement(ResolvingFaultAt(), {}, true);
  }
  if (mModule == nullptr) {
    return "";
  }
  // The unwinder itself: a sanitizer's backtrace() walks frame pointers,
  // which the module's frames need not keep.
  std::vector<uint64_t> Returns;
  _Unwind_Backtrace(
      [](_Unwind_Context *Context, void *Data) {
        auto &R = *static_cast<std::vector<uint64_t> *>(Data);
        const uint64_t Ip = uint64_t(_Unwind_GetIP(Context));
        if (R.empty() || R.back() != Ip) {
          R.push_back(Ip);
        }
        return R.size() < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
      },
      &Returns);
  return Placement(0, Returns, true);
}

std::vector<std::string> Machine::PoolProblems() const { return PoolProblemsSince(PoolMark{}); }

Machine::PoolMark Machine::PoolProblemMark() const {
  return {mSmm.SmmPool().Corruptions().size(), mSmm.InvalidFrees().size(), mBoot.BootPool().Corruptions().size(), mBoot.InvalidFrees().size()};
}

std::vector<std::string> Machine::PoolProblemsSince(const PoolMark &Mark) const {
  std::vector<std::string> All;
  size_t I = 0;
  for (const std::vector<std::string> *List :
       {&mSmm.SmmPool().Corruptions(), &mSmm.InvalidFrees(), &mBoot.BootPool().Corruptions(), &mBoot.InvalidFrees()}) {
    All.insert(All.end(), List->begin() + std::ptrdiff_t(std::min(Mark[I++], List->size())), List->end());
  }
  return All;
}

EFI_STATUS Machine::Load() {
  ++mPlayed;
  if (mFault) {
    return EFI_ABORTED;
  }
  if (mLoaded) {
    return EFI_ALREADY_STARTED;
  }
  OpenModule();
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  if (mImage) {
    Entry = mImage->EntryPoint();
  } else {
    Entry = HostModule().EntryPoint();
    if (Entry == nullptr) {
      throw std::runtime_error("the module " + HostModule().Path() + " exports no _ModuleEntryPoint");
    }
  }
  EFI_HANDLE ImageHandle = reinterpret_cast<EFI_HANDLE>(kImageHandleBase + 16 * (gImageCount++ % 0x400));
  EFI_SYSTEM_TABLE *St = mBoot.SystemTable();
  EFI_STATUS Status = EFI_ABORTED;
  mLoaded = true;
  const uint64_t CallsBefore = mGate.Sequence();
  const bool Returned = Call([&] { Status = Entry(ImageHandle, St); });
  mDelivered.Load = mGate.CallsSince(CallsBefore);
  // Read while the image is still there, however the load ended.
  ReadConstructorStatuses();
  if (!Returned) {
    return EFI_ABORTED;
  }
  mLoadStatus = Status;
  if (EFI_ERROR(Status)) {
    DropImage(mPlayed, CallsBefore);
  }
  return Status;
}

void Machine::DropImage(uint32_t Event, uint64_t CallsBefore) {
  if (mImage) {
    mFence.Drop(mImage->Base(), mImage->Base() + mImage->Size(), Event);
  } else {
    mFence.Drop(HostModule().Low(), HostModule().High(), Event);
  }
  // A cancellation the platform refused by an injected failure: the
  // destructor that asked cannot keep the image, so what it leaves is the
  // injection's doing.
  std::vector<std::string> Refused;
  for (const ServiceCall &C : mGate.CallsSince(CallsBefore)) {
    if (C.Injected && C.Service == "gSmst->SmmRegisterProtocolNotify") {
      Refused.push_back(C.Protocol);
    }
  }
  auto WasRefused = [&Refused](const std::string &Protocol) {
    return std::find(Refused.begin(), Refused.end(), Protocol) != Refused.end();
  };
  // Both databases: a driver may publish in the boot-time one too.
  for (const ProtocolDatabase *Db : {&mSmm.Database(), &mBoot.Database()}) {
    const char *Where = Db == &mSmm.Database() ? " protocol interface" : " boot-time protocol interface";
    for (const ProtocolDatabase::HandleRecord &H : Db->Handles()) {
      for (const ProtocolDatabase::Entry &E : H.Protocols) {
        if (mFence.Inside(E.Interface)) {
          mFence.Leftover(E.Interface, "the " + GuidName(E.Protocol) + Where, false);
        }
      }
    }
  }
  for (const ProtocolDatabase::Notification &N : mSmm.Database().Notifications()) {
    const void *Function = reinterpret_cast<const void *>(N.Function);
    if (mFence.Inside(Function)) {
      mFence.Leftover(Function, "the " + GuidName(N.Protocol) + " notification", WasRefused(GuidName(N.Protocol)));
    }
  }
  for (const SwDispatcher::Registration &R : mSwDispatch.Handlers()) {
    const void *Function = reinterpret_cast<const void *>(R.Function);
    if (mFence.Inside(Function)) {
      char What[48];
      std::snprintf(What, sizeof What, "the software SMI 0x%02X handler", unsigned(R.Value));
      mFence.Leftover(Function, What, false);
    }
  }
  if (mImage) {
    if (mCheckWatch != nullptr) {
      mCheckWatch->Forget();
    }
    mImage->Drop();
  }
}

// The event is the installation itself, with a null interface on a new handle. It happens inside
// Call because notification callbacks of the module may run from it and need the guard and the
// watchdog.
EFI_STATUS Machine::Signal(const EFI_GUID &Protocol) {
  ++mPlayed;
  if (mFault) {
    return EFI_ABORTED;
  }
  EFI_STATUS Status = EFI_ABORTED;
  if (!Call([&] {
        EFI_HANDLE Handle = nullptr;
        Status = mSmm.Database().Install(&Handle, Protocol, nullptr);
      })) {
    return EFI_ABORTED;
  }
  return Status;
}

EFI_STATUS Machine::SignalEndOfDxe() {
  const uint64_t CallsBefore = mGate.Sequence();
  EFI_STATUS Status = Signal(guids::kSmmEndOfDxe);
  mDelivered.Events.emplace_back(true, mGate.CallsSince(CallsBefore));
  return Status;
}

EFI_STATUS Machine::SignalReadyToLock() {
  const uint64_t CallsBefore = mGate.Sequence();
  EFI_STATUS Status = Signal(guids::kSmmReadyToLock);
  mDelivered.Events.emplace_back(false, mGate.CallsSince(CallsBefore));
  return Status;
}

SmiResult Machine::RaiseSwSmi(UINT8 Value, UINTN Cpu, std::optional<UINTN> ExecutingCpu) {
  SmiResult Result;
  ++mPlayed;
  if (mFault) {
    return Result;
  }
  Result.Ran = true;
  Result.Handled = mSwDispatch.Registered(Value);
  Result.ExecutingCpu = ExecutingCpu.value_or(SwDispatcher::DefaultExecutingCpu(Cpu, mConfig.NumberOfCpus));
  mSmm.SetCurrentCpu(Result.ExecutingCpu);
  if (mMemory.ReadsByFaults()) {
    std::vector<uint64_t> Handed = mSaveState.Values();
    mMemory.HandOver(Handed.data(), Handed.size());
  }
  if (!Call([&] { mSwDispatch.Raise(Value, Cpu, Result.Statuses); })) {
    Result.Fault = *mFault;
    Result.Statuses.clear(); // a fault leaves no status to report
  } else if (Result.Handled && Result.Statuses.empty() && mFence.Dropped()) {
    Result.Refused = "not called: the handler points into " + mFence.Gone();
  }
  return Result;
}

// Not an event: it is neither counted nor guarded, and it works even after a fault.
bool Machine::SetSavedRegister(UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Register, uint64_t Value) {
  return mSaveState.Set(Cpu, Register, Value);
}

ServiceCallResult Machine::CallRequestOperation(bool NullThis, bool NullResult, INT32 InitialResult) {
  ServiceCallResult Result;
  ++mPlayed;
  if (mFault) {
    return Result;
  }
  Result.Ran = true;
  VOID *Interface = nullptr;
  if (EFI_ERROR(mSmm.Database().Locate(&guids::kMovraSmmService, nullptr, &Interface)) || Interface == nullptr) {
    Result.Status = EFI_NOT_FOUND;
    return Result;
  }
  Result.Found = true;
  auto *Service = static_cast<MOVRA_SMM_SERVICE_PROTOCOL *>(Interface);
  // The interface is gone with the image: the caller would read its
  // function pointer from reused memory.
  if (mFence.Inside(Interface)) {
    mFence.Refuse(reinterpret_cast<const void *>(Service->RequestOperation),
                  "another SMM driver, calling RequestOperation of " + GuidName(guids::kMovraSmmService) + ",");
    Result.Refused = "not called: the interface points into " + mFence.Gone();
    Result.Result = InitialResult;
    return Result;
  }
  // The slot is emulated SMRAM that the process can address directly. Seeding it shows whether the
  // module wrote a result; with NullResult it keeps InitialResult.
  auto *Slot = reinterpret_cast<INT32 *>(layout::kSmmCaller);
  *Slot = InitialResult;
  EFI_STATUS Status = EFI_ABORTED;
  if (!Call([&] { Status = Service->RequestOperation(NullThis ? nullptr : Service, NullResult ? nullptr : Slot); })) {
    Result.Fault = *mFault;
  }
  // After a fault Status is still EFI_ABORTED, while the slot shows whatever the module had stored
  // before it failed.
  Result.Status = Status;
  Result.Result = *Slot;
  return Result;
}

} // namespace emu
