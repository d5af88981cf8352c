// The module's loads and stores outside SMRAM, from the compiler's hooks
// (Host/HostAccessLog.h): where clang built the host module with
// trace-stores or trace-loads, every access of the module calls a hook in
// the module, which appends a record to the log kept here. Nanoseconds a
// record and no fault, against microseconds for a store caught by page
// protection (Memory/WriteWatch.h), which stays for the image, for builds
// without hooks and as a cross-check.
//
// The module's own code alone is instrumented: the emulator's stores (a
// service writing its out-parameters) never reach the log. What is watched
// is what the fault log watches: normal RAM, and the open bus outside the
// trapped MMIO window.
//
// Exact where the compiler emits a hook: an access it lowers without one
// (an inlined copy of a structure) is missing here and present in the fault
// log, which the cross-check shows.
#pragma once

#include "Core/Efi.h"

#include <Host/HostAccessLog.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace emu::hooks {

// Sets of access kinds.
using Kinds = uint32_t;
inline constexpr Kinds kLoads = HOST_ACCESS_LOAD;
inline constexpr Kinds kStores = HOST_ACCESS_STORE;

using AccessRecord = HOST_ACCESS_RECORD;

inline bool IsStore(const AccessRecord &R) { return R.Kind == HOST_ACCESS_STORE; }
inline bool IsLoad(const AccessRecord &R) { return R.Kind == HOST_ACCESS_LOAD; }

// Points the module's gHostAccessLog (Slot) at this log; Window is its
// gHostAccessWindow, which events open, and Compiled its gHostAccessHooks.
// One module at a time; Detach before it is closed.
void Attach(HOST_ACCESS_LOG **Slot, HOST_ACCESS_WINDOW *Window, Kinds Compiled);
void Detach();
// The kinds the module attached last reports (the process opens one host
// module and keeps it); 0 before any.
Kinds Compiled();

// The kinds the process logs from hooks where the module reports them:
// all, unless ZULD_ACCESS_HOOKS=off (none: stores from faults) or =stores
// in the environment; a test chooses per machine to hold the hook log
// against the fault log.
Kinds Chosen();
void Choose(Kinds K);
// Compiled() & Chosen() while a module is attached: what events log from hooks.
Kinds Active();

// Events: Arm clears the log and switches the active kinds on; Disarm
// settles the last store and switches them off.
void Arm(uint32_t Event);
void Disarm();
// The kinds being logged now (0 outside an event).
Kinds Armed();
uint32_t CurrentEvent();

// Reads the value of the module's last store, which has executed by now.
// Before emulator code writes memory during an event: every gated service
// calls it on entry. Costs a compare when nothing is pending.
void Settle();

// Before a service does its work (Core/FaultPlan.h's gBeforeService):
// settles, and marks where the service's call falls among the records.
void BeforeService();
// Service calls logged (writewatch::CallsNow) before each record of the
// event, asked in record order: the count when the next call after it
// began. One pass over the marks, where a table copied a byte at a time is
// hundreds of thousands of records.
class CallsWalk {
public:
  uint64_t Before(size_t Index);

private:
  size_t mMark = 0;
};

// The log of the event running or last run, in the module's order; records
// past kCapacity are counted in Dropped. Loads share it with stores: the
// largest table the module copies (the memory attributes table's 248 KiB
// slot, a byte at a time) fits with room to spare.
inline constexpr size_t kCapacity = 1 << 20;
std::span<const AccessRecord> Records();
uint64_t Dropped();

} // namespace emu::hooks
