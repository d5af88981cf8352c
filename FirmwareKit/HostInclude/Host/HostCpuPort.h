/** @file
  The processor as the host-build library instances see it.

  In the image, IoLib and the processor services of BaseLib execute in/out,
  volatile loads and stores, cpuid and int3. The host build links instances
  that call through this table instead; the emulator fills it after it has
  loaded the module. Only those instances include this header: driver code
  never sees it.
**/
#ifndef HOST_CPU_PORT_H_
#define HOST_CPU_PORT_H_

#include <Base.h>

#define HOST_CPU_PORT_REVISION  1

typedef struct {
  UINT32    Eax;
  UINT32    Ebx;
  UINT32    Ecx;
  UINT32    Edx;
} HOST_CPUID_RESULT;

typedef struct _HOST_CPU_PORT HOST_CPU_PORT;

struct _HOST_CPU_PORT {
  UINT64    Revision;
  VOID      *Context;

  // Width is 1, 2 or 4 bytes.
  UINT32    (EFIAPI *IoRead)(VOID *Context, UINT16 Port, UINT8 Width);
  VOID      (EFIAPI *IoWrite)(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  UINT32    (EFIAPI *MmioRead)(VOID *Context, UINT64 Address, UINT8 Width);
  VOID      (EFIAPI *MmioWrite)(VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value);
  VOID      (EFIAPI *Cpuid)(VOID *Context, UINT32 Leaf, UINT32 SubLeaf, HOST_CPUID_RESULT *Result);
  VOID      (EFIAPI *Breakpoint)(VOID *Context, UINT64 ReturnAddress);
  VOID      (EFIAPI *DeadLoop)(VOID *Context);
  VOID      (EFIAPI *SetInterruptFlag)(VOID *Context, BOOLEAN Enabled);
  BOOLEAN   (EFIAPI *GetInterruptFlag)(VOID *Context);
};

//
// Exported by the host build of a module; the loader points it at its
// processor before the module entry runs. A module that runs without a loader
// sees an absent processor: ports and MMIO read all ones, writes are dropped.
//
extern "C" HOST_CPU_PORT  *gHostCpuPort;

#define HOST_CPU_PORT_SYMBOL  "gHostCpuPort"

//
// On the few functions that call through this table. Each call crosses from
// the module's shared object into the emulator's, where the sanitizer's
// function-type check compares type names as strings, and its comparisons
// are the emulator's business, not the driver's: the fuzzers' comparison
// tracing and counters learn nothing there. Kept out of line so that the
// driver code around each call keeps every check.
//
// no_sanitize ("coverage") is the spelling every clang since 13 takes; the
// later no_sanitize_coverage attribute means the same, and a clang without
// it (14) would otherwise leave the tracing in.
//
#if defined (__clang__)
#define HOST_CPU_PORT_BOUNDARY  __attribute__ ((noinline, no_sanitize ("function", "coverage")))
#else
#define HOST_CPU_PORT_BOUNDARY  __attribute__ ((noinline))
#endif

#endif
