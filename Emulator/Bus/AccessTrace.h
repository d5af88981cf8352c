// Ordered record of every access the module makes to the emulated hardware:
// what a bus analyser would show. Recording is off until enabled, and capped
// so that a runaway polling loop cannot exhaust host memory.
#pragma once

#include "IoDevice.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

enum class AccessKind : uint8_t {
  IoRead,
  IoWrite,
  MmioRead,
  MmioWrite,
  Cpuid,
  Breakpoint,
  InterruptFlag,
};

const char *AccessKindName(AccessKind Kind);

struct AccessRecord {
  uint64_t Sequence;
  uint64_t TimeNs;
  AccessKind Kind;
  uint8_t Width;    // bytes; 0 where it does not apply
  uint64_t Address; // port, physical address, CPUID leaf
  uint32_t Value;
};

class AccessTrace {
public:
  static constexpr size_t kDefaultCap = 1u << 20;

  void Enable(bool On) { mEnabled = On; }
  bool Enabled() const { return mEnabled; }
  void SetCap(size_t Cap) { mCap = Cap; }
  size_t Cap() const { return mCap; }

  // An access made while recording is off.
  void CountUnrecorded() { ++mCount; }
  // On the port path: the count inline, the record out of line on the port
  // path's convention.
  void Record(uint64_t TimeNs, AccessKind Kind, uint8_t Width, uint64_t Address, uint32_t Value) {
    ++mCount;
    if (mEnabled) {
      Keep(TimeNs, Kind, Width, Address, Value);
    }
  }

  const std::vector<AccessRecord> &Records() const { return mRecords; }
  // Accesses made (recorded or not) since the last Clear.
  uint64_t Count() const { return mCount; }
  uint64_t Dropped() const { return mDropped; }
  void Clear();

  static std::string Format(const AccessRecord &Record);

private:
  ZULD_PORT_ABI void Keep(uint64_t TimeNs, AccessKind Kind, uint8_t Width, uint64_t Address, uint32_t Value);

  bool mEnabled = false;
  size_t mCap = kDefaultCap;
  uint64_t mCount = 0;
  uint64_t mDropped = 0;
  std::vector<AccessRecord> mRecords;
};

} // namespace emu
