/** @file
  The compiler's load and store hooks, for the host module only
  (Host/HostAccessLog.h). They are hidden: only the module's own calls reach
  them, never a sanitizer runtime's or the emulator's. This file is built
  without the hooks itself.
**/
#include <Host/HostAccessLog.h>

#ifndef ZULD_ACCESS_HOOKS
#define ZULD_ACCESS_HOOKS  0
#endif

HOST_ACCESS_LOG     *gHostAccessLog   = nullptr;
HOST_ACCESS_WINDOW  gHostAccessWindow = { 0, 0 };
const UINT32        gHostAccessHooks  = ZULD_ACCESS_HOOKS;

#if ZULD_ACCESS_HOOKS != 0

//
// The hooks and what they call are never instrumented themselves, whatever
// coverage flags the build passes.
//
#define NOT_HOOKED  __attribute__((no_sanitize ("coverage")))
#define HOOK        extern "C" __attribute__((visibility ("hidden"), used)) NOT_HOOKED

namespace {

NOT_HOOKED inline UINT64
ReadBytes (
  IN UINT64  Address,
  IN UINT8   Width
  )
{
  switch (Width) {
    case 1:
      return *(volatile UINT8 *)Address;
    case 2:
      return *(volatile UINT16 *)Address;
    case 4:
      return *(volatile UINT32 *)Address;
    default:
      return *(volatile UINT64 *)Address;
  }
}

NOT_HOOKED inline BOOLEAN
ByteWatched (
  IN HOST_ACCESS_LOG  *Log,
  IN UINT64           Address
  )
{
  if ((Address >= Log->RamLow) && (Address < Log->RamHigh)) {
    return TRUE;
  }

  if ((Address < Log->BusLow) || (Address >= Log->BusHigh) ||
      ((Address >= Log->SkipLow) && (Address < Log->SkipHigh)))
  {
    return FALSE;
  }

  return Log->Watched (Address & ~(UINT64)0xFFF);
}

//
// The stores left unsettled by the previous hook have executed: their
// bytes are in memory now.
//
NOT_HOOKED __attribute__((noinline)) VOID
SettleStores (
  IN HOST_ACCESS_LOG  *Log
  )
{
  for (UINT64 Index = Log->Unsettled; Index < Log->Count; Index++) {
    HOST_ACCESS_RECORD  *Record = &Log->Records[Index];
    if (Record->Kind == HOST_ACCESS_STORE) {
      Record->Value = ReadBytes (Record->Address, Record->Width);
    }
  }

  Log->Unsettled = Log->Count;
}

NOT_HOOKED __attribute__((always_inline)) inline VOID
Append (
  IN HOST_ACCESS_LOG  *Log,
  IN UINT64           Address,
  IN UINT8            Width,
  IN UINT8            Kind
  )
{
  if (Log->Count == Log->Capacity) {
    Log->Dropped++;
    return;
  }

  HOST_ACCESS_RECORD  *Record = &Log->Records[Log->Count++];
  Record->Address = Address;
  Record->Width   = Width;
  Record->Kind    = Kind;
  if (Kind == HOST_ACCESS_LOAD) {
    Record->Value = ReadBytes (Address, Width);
    Log->Unsettled = Log->Count;
  } else {
    Record->Value = 0;
  }
}

//
// What no fast path of Record takes: several stores pending, an access
// outside RAM, or one of 16 bytes.
//
NOT_HOOKED __attribute__((noinline)) VOID
RecordSlowly (
  IN HOST_ACCESS_LOG  *Log,
  IN UINT64           Address,
  IN UINT8            Width,
  IN UINT8            Kind
  )
{
  if (Log->Unsettled != Log->Count) {
    SettleStores (Log);
  }

  if ((Log->Enabled & Kind) == 0) {
    return;
  }

  //
  // Logged as the page fault would: when any byte lies in watched memory.
  // A 16-byte access is two records of 8.
  //
  for (UINT8 Half = 0; Half < (Width + 7) / 8; Half++) {
    UINT64  At    = Address + 8 * Half;
    UINT8   Piece = Width < 8 ? Width : 8;
    if (ByteWatched (Log, At) || ByteWatched (Log, At + Piece - 1)) {
      Append (Log, At, Piece, Kind);
    }
  }
}

//
// Every call it makes is its last, so that the common path keeps no
// registers of its own.
//
NOT_HOOKED __attribute__((noinline)) VOID
Record (
  IN HOST_ACCESS_LOG  *Log,
  IN UINT64           Address,
  IN UINT8            Width,
  IN UINT8            Kind
  )
{
  if (Log->Count - Log->Unsettled > 1) {
    return RecordSlowly (Log, Address, Width, Kind);
  }

  //
  // Usually one store is pending, the one just before: read here.
  //
  if (Log->Count != Log->Unsettled) {
    HOST_ACCESS_RECORD  *Pending = &Log->Records[Log->Unsettled];
    Pending->Value = ReadBytes (Pending->Address, Pending->Width);
    Log->Unsettled = Log->Count;
  }

  //
  // Most logged accesses are the module's copies of a caller's block in
  // RAM: watched whole, without the byte tests.
  //
  if (((Log->Enabled & Kind) != 0) && (Width <= 8) && (Address >= Log->RamLow) && (Address + Width <= Log->RamHigh)) {
    Append (Log, Address, Width, Kind);
    return;
  }

  return RecordSlowly (Log, Address, Width, Kind);
}

//
// Most accesses are to the module's own stack and data, far above the
// emulated space, and most of the rest to SMRAM, which is never logged:
// both return at once. A pending store may wait for the next access
// outside them, since nothing but the module's own stores (each hooked) and
// the emulator's (which settle first) can change its bytes, and a store
// into SMRAM changes none of them.
//
NOT_HOOKED __attribute__((always_inline)) inline VOID
Hook (
  IN UINT64  Address,
  IN UINT8   Width,
  IN UINT8   Kind
  )
{
  if (Address - gHostAccessWindow.Low >= gHostAccessWindow.Span) {
    return;
  }

  HOST_ACCESS_LOG  *Log = gHostAccessLog;

  if (Address - Log->SkipLow <= Log->SkipHigh - Log->SkipLow - Width) {
    return;
  }

  Record (Log, Address, Width, Kind);
}

} // namespace

//
// One hook per width the compiler passes: __sanitizer_cov_store1 to 16 and
// __sanitizer_cov_load1 to 16.
//
#define DEFINE_HOOK(Name, Width, Kind) \
  HOOK VOID __sanitizer_cov_ ## Name ## Width (VOID *Address) { Hook ((UINT64)Address, Width, Kind); }
#define DEFINE_HOOKS(Name, Kind) \
  DEFINE_HOOK (Name, 1, Kind) DEFINE_HOOK (Name, 2, Kind) DEFINE_HOOK (Name, 4, Kind) \
  DEFINE_HOOK (Name, 8, Kind) DEFINE_HOOK (Name, 16, Kind)

#if (ZULD_ACCESS_HOOKS & HOST_ACCESS_STORE) != 0
DEFINE_HOOKS (store, HOST_ACCESS_STORE)
#endif

#if (ZULD_ACCESS_HOOKS & HOST_ACCESS_LOAD) != 0
DEFINE_HOOKS (load, HOST_ACCESS_LOAD)
#endif

//
// The compiler emits the hooks only beside a coverage kind; the build adds
// one whose table the module keeps to itself, next to any a fuzzing engine
// collects.
//
HOOK VOID __sanitizer_cov_bool_flag_init (BOOLEAN *Start, BOOLEAN *Stop) { (VOID)Start; (VOID)Stop; }

#endif
