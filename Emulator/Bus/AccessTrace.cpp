/*
 * Keeps the accesses that the inline Record passes on while recording is enabled, and turns a
 * record into one line of text. Record raises the count before it calls Keep, so a record's number
 * and the totals stay right even when nothing is stored.
 */
#include "AccessTrace.h"

#include <cstdio>

namespace emu {

const char *AccessKindName(AccessKind Kind) {
  switch (Kind) {
  case AccessKind::IoRead: return "in";
  case AccessKind::IoWrite: return "out";
  case AccessKind::MmioRead: return "mmio-rd";
  case AccessKind::MmioWrite: return "mmio-wr";
  case AccessKind::Cpuid: return "cpuid";
  case AccessKind::Breakpoint: return "int3";
  case AccessKind::InterruptFlag: return "if";
  }
  return "?";
}

ZULD_PORT_ABI void AccessTrace::Keep(uint64_t TimeNs, AccessKind Kind, uint8_t Width, uint64_t Address, uint32_t Value) {
  // The earliest mCap records stay and later ones only raise mDropped. Sequence is the count after
  // this access, so the first access after Clear is 1, and accesses made with recording off leave
  // gaps.
  if (mRecords.size() >= mCap) {
    ++mDropped;
    return;
  }
  mRecords.push_back(AccessRecord{mCount, TimeNs, Kind, Width, Address, Value});
}

// The enabled state and the cap survive a Clear.
void AccessTrace::Clear() {
  mRecords.clear();
  mCount = 0;
  mDropped = 0;
}

std::string AccessTrace::Format(const AccessRecord &R) {
  char Line[128];
  switch (R.Kind) {
  case AccessKind::IoRead:
  case AccessKind::IoWrite:
    // The value is padded to two hex digits a byte: a one-byte read of 0x60 from port 0x3FD ends
    // in "8 0x03fd = 0x60".
    std::snprintf(Line, sizeof Line, "%10.3f us  %-7s %u 0x%04llx = 0x%0*x", R.TimeNs / 1000.0, AccessKindName(R.Kind), R.Width * 8,
                  static_cast<unsigned long long>(R.Address), R.Width * 2, R.Value);
    break;
  case AccessKind::MmioRead:
  case AccessKind::MmioWrite:
    std::snprintf(Line, sizeof Line, "%10.3f us  %-7s %u 0x%08llx = 0x%0*x", R.TimeNs / 1000.0, AccessKindName(R.Kind), R.Width * 8,
                  static_cast<unsigned long long>(R.Address), R.Width * 2, R.Value);
    break;
  case AccessKind::Cpuid:
    std::snprintf(Line, sizeof Line, "%10.3f us  %-7s leaf 0x%08llx eax 0x%08x", R.TimeNs / 1000.0, AccessKindName(R.Kind),
                  static_cast<unsigned long long>(R.Address), R.Value);
    break;
  case AccessKind::Breakpoint:
    std::snprintf(Line, sizeof Line, "%10.3f us  %-7s at 0x%llx", R.TimeNs / 1000.0, AccessKindName(R.Kind),
                  static_cast<unsigned long long>(R.Address));
    break;
  case AccessKind::InterruptFlag:
    std::snprintf(Line, sizeof Line, "%10.3f us  %-7s %s", R.TimeNs / 1000.0, R.Value ? "sti" : "cli", "");
    break;
  }
  return Line;
}

} // namespace emu
