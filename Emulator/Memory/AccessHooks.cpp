#include "Memory/AccessHooks.h"

#include "Core/FaultPlan.h"
#include "Core/MemoryLayout.h"
#include "Memory/OpenBus.h"
#include "Memory/WriteWatch.h"

#include <cstdlib>
#include <cstring>

namespace emu::hooks {

namespace {

HOST_ACCESS_RECORD gRecords[kCapacity];
HOST_ACCESS_LOG gLog;
HOST_ACCESS_LOG **gSlot = nullptr;
HOST_ACCESS_WINDOW *gWindow = nullptr;
Kinds gCompiled = 0;
uint32_t gEvent = 0;
// Per service entered during the event: the records before it and the
// calls logged before it.
struct ServiceMark {
  uint64_t Records;
  uint64_t Calls;
};
constexpr size_t kMarkCapacity = 4096;
ServiceMark gMarks[kMarkCapacity];
size_t gMarkCount = 0;

// An unset or unrecognised setting selects both kinds.
Kinds FromEnvironment() {
  const char *Setting = std::getenv("ZULD_ACCESS_HOOKS");
  if (Setting != nullptr && std::strcmp(Setting, "off") == 0) {
    return 0;
  }
  return Setting != nullptr && std::strcmp(Setting, "stores") == 0 ? kStores : kLoads | kStores;
}

// The environment is read at first use; Choose then overwrites the result through this reference.
Kinds &ChosenKinds() {
  static Kinds K = FromEnvironment();
  return K;
}

// Open bus outside the trapped window, backed yet or not: the store's fault
// would back the page and then be logged.
BOOLEAN EFIAPI Watched(UINT64 Page) { return !writewatch::Excluded(Page) && openbus::RunEnd(Page) != 0 ? TRUE : FALSE; }

// A store the event's fault cut short may not have reached memory: its
// bytes are read only where they are mapped for certain.
uint64_t ReadSettled(const AccessRecord &R) {
  // Bytes that cannot be read stay zero.
  uint64_t Value = 0;
  if (R.Address >= layout::kRamBase && R.Address + R.Width <= layout::kRamEnd) {
    std::memcpy(&Value, reinterpret_cast<const void *>(R.Address), R.Width);
    return Value;
  }
  for (uint8_t I = 0; I < R.Width; ++I) {
    uint64_t At = R.Address + I;
    uint64_t Page = At & ~uint64_t(0xFFF);
    // Checked for each byte, since an access may cross into a page that is not backed.
    if (openbus::Backed(Page) && !writewatch::Excluded(Page)) {
      // Bytes 0x34 and 0x12 in address order give 0x1234.
      Value |= uint64_t(*reinterpret_cast<const volatile uint8_t *>(At)) << (8 * I);
    }
  }
  return Value;
}

} // namespace

void Attach(HOST_ACCESS_LOG **Slot, HOST_ACCESS_WINDOW *Window, Kinds Compiled) {
  Detach();
  gLog = HOST_ACCESS_LOG{};
  gLog.Revision = HOST_ACCESS_LOG_REVISION;
  gLog.Records = gRecords;
  gLog.Capacity = kCapacity;
  gLog.RamLow = layout::kRamBase;
  gLog.RamHigh = layout::kRamEnd;
  gLog.BusLow = layout::kOpenBusBase;
  gLog.BusHigh = layout::kOpenBusEnd;
  gLog.SkipLow = layout::kSmramBase;
  gLog.SkipHigh = layout::kSmramEnd;
  gLog.Watched = Watched;
  gSlot = Slot;
  // A module without the window cannot switch its hooks on: it reports nothing.
  gWindow = Slot != nullptr ? Window : nullptr;
  gCompiled = gWindow != nullptr ? Compiled & (kLoads | kStores) : 0;
  if (gSlot != nullptr) {
    *gSlot = &gLog;
    gBeforeService = BeforeService;
  }
}

void Detach() {
  if (gSlot != nullptr) {
    Disarm();
    *gSlot = nullptr;
    gBeforeService = nullptr;
  }
  gSlot = nullptr;
  gWindow = nullptr;
}

Kinds Compiled() { return gCompiled; }

Kinds Chosen() { return ChosenKinds(); }

void Choose(Kinds K) { ChosenKinds() = K; }

Kinds Active() { return gSlot != nullptr ? gCompiled & ChosenKinds() : 0; }

void Arm(uint32_t Event) {
  gEvent = Event;
  gLog.Count = 0;
  gLog.Unsettled = 0;
  gLog.Dropped = 0;
  gMarkCount = 0;
  gLog.Enabled = Active();
  if (gWindow != nullptr) {
    gWindow->Low = gLog.BusLow;
    gWindow->Span = gLog.Enabled != 0 ? gLog.BusHigh - gLog.BusLow : 0;
  }
}

void Disarm() {
  Settle();
  gLog.Enabled = 0;
  if (gWindow != nullptr) {
    gWindow->Span = 0;
  }
}

Kinds Armed() { return gLog.Enabled; }

uint32_t CurrentEvent() { return gEvent; }

namespace {

__attribute__((noinline)) void SettlePending() {
  for (uint64_t N = gLog.Unsettled; N < gLog.Count; ++N) {
    if (IsStore(gRecords[N])) {
      gRecords[N].Value = ReadSettled(gRecords[N]);
    }
  }
  gLog.Unsettled = gLog.Count;
}

} // namespace

// Called on every service entered: most find nothing pending.
void Settle() {
  if (gLog.Unsettled != gLog.Count) {
    SettlePending();
  }
}

void BeforeService() {
  Settle();
  // Only a call's first mark matters: the records before it are the same.
  if (gLog.Enabled != 0 && gMarkCount < kMarkCapacity && (gMarkCount == 0 || gMarks[gMarkCount - 1].Records != gLog.Count)) {
    gMarks[gMarkCount++] = ServiceMark{gLog.Count, writewatch::CallsNow()};
  }
}

uint64_t CallsWalk::Before(size_t Index) {
  while (mMark < gMarkCount && gMarks[mMark].Records <= Index) {
    ++mMark;
  }
  return mMark < gMarkCount ? gMarks[mMark].Calls : writewatch::CallsNow();
}

// A view of the static buffer, not a copy: the next Arm lets new records overwrite it.
std::span<const AccessRecord> Records() { return {gRecords, size_t(gLog.Count)}; }

uint64_t Dropped() { return gLog.Dropped; }

} // namespace emu::hooks
