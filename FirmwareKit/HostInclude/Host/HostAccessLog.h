/** @file
  The host build's log of the module's loads and stores, as the compiler
  reports them.

  Where clang builds the host module with -fsanitize-coverage=trace-stores
  (or trace-loads), each store (load) calls __sanitizer_cov_storeN
  (__sanitizer_cov_loadN) with its address just before it executes. The
  module's hooks (BaseLib/Host/HostAccessHooks.cpp) append one record per
  access whose bytes reach memory the emulator watches; the emulator owns
  the log, points gHostAccessLog at it and switches kinds on per event.

  A load's value is read in its hook, before the load: nothing runs between.
  A store's value is not passed, so its record is left unsettled and its
  value read from memory once the store has executed: at the module's next
  hook of an address in [BusLow, BusHigh), or by the emulator before its own
  code writes memory (a service entered) and when the event ends. No other
  store can land in between.

  Only the host instances include this header: driver code never sees it.
**/
#ifndef HOST_ACCESS_LOG_H_
#define HOST_ACCESS_LOG_H_

#include <Base.h>

#define HOST_ACCESS_LOG_REVISION  2

//
// Kinds of access, as bits of HOST_ACCESS_LOG.Enabled and of
// gHostAccessHooks, and as HOST_ACCESS_RECORD.Kind.
//
#define HOST_ACCESS_LOAD   0x1
#define HOST_ACCESS_STORE  0x2

typedef struct {
  UINT64    Address;
  UINT64    Value;    // the Width bytes, little-endian
  UINT8     Width;    // 1, 2, 4 or 8; a 16-byte access is two records
  UINT8     Kind;     // HOST_ACCESS_LOAD or HOST_ACCESS_STORE
  UINT8     Reserved[6];
} HOST_ACCESS_RECORD;

typedef struct _HOST_ACCESS_LOG HOST_ACCESS_LOG;

struct _HOST_ACCESS_LOG {
  UINT64                Revision;
  //
  // Kinds logged now; 0 outside events.
  //
  UINT32                Enabled;
  UINT32                Reserved;
  //
  // Records[0 .. Count) in the order the module made them; accesses past
  // Capacity are counted in Dropped. Records from Unsettled on are stores
  // whose Value is not read yet.
  //
  HOST_ACCESS_RECORD    *Records;
  UINT64                Capacity;
  UINT64                Count;
  UINT64                Unsettled;
  UINT64                Dropped;
  //
  // Which accesses are logged: any byte in [RamLow, RamHigh), or in
  // [BusLow, BusHigh) outside [SkipLow, SkipHigh) when Watched (the
  // emulator's) says so for the page.
  //
  UINT64                RamLow;
  UINT64                RamHigh;
  UINT64                BusLow;
  UINT64                BusHigh;
  UINT64                SkipLow;
  UINT64                SkipHigh;
  BOOLEAN               (EFIAPI *Watched)(UINT64 Page);
};

//
// The one range a hook tests before anything else, in the module's own
// data so that the test is two loads: [Low, Low + Span) is [BusLow, BusHigh)
// while the log is Enabled, and Span is 0 otherwise. Span is never set
// while gHostAccessLog is NULL.
//
typedef struct {
  UINT64    Low;
  UINT64    Span;
} HOST_ACCESS_WINDOW;

//
// Exported by the host build of a module. gHostAccessLog is NULL until an
// emulator attaches its log; gHostAccessHooks says which kinds the module
// was compiled to report (0 for a build without hooks).
//
extern "C" HOST_ACCESS_LOG     *gHostAccessLog;
extern "C" HOST_ACCESS_WINDOW  gHostAccessWindow;
extern "C" const UINT32        gHostAccessHooks;

#define HOST_ACCESS_LOG_SYMBOL     "gHostAccessLog"
#define HOST_ACCESS_WINDOW_SYMBOL  "gHostAccessWindow"
#define HOST_ACCESS_HOOKS_SYMBOL   "gHostAccessHooks"

#endif
