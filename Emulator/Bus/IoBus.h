// The I/O port bus: a thin router from port ranges to devices. Unclaimed
// ports read all ones and drop writes. Every access advances the virtual
// clock by the cost of one I/O cycle and goes into the trace.
#pragma once

#include "AccessTrace.h"
#include "IoDevice.h"
#include "VirtualClock.h"

#include <cstdint>
#include <vector>

namespace emu {

class IoBus {
public:
  // An LPC I/O cycle takes about a microsecond.
  static constexpr uint64_t kDefaultAccessCostNs = 1000;

  IoBus(VirtualClock &Clock, AccessTrace &Trace) : mClock(Clock), mTrace(Trace) {}

  // Claims [First, First + Count). Returns false, claiming nothing, if the
  // range overlaps one already claimed.
  bool Attach(uint16_t First, uint16_t Count, IoDevice &Device);
  void DetachAll() { mRanges.clear(); }

  uint32_t Read(uint16_t Port, uint8_t Width);
  void Write(uint16_t Port, uint8_t Width, uint32_t Value);

  // Writes no device claimed, by port in order of the first: what a
  // sequence sent to the wrong port leaves. Kept for kUnclaimedPorts ports.
  struct Unclaimed {
    uint16_t Port;
    uint32_t First; // the first value written
    uint64_t Count;
  };
  static constexpr size_t kUnclaimedPorts = 16;
  const std::vector<Unclaimed> &UnclaimedWrites() const { return mUnclaimed; }

  void SetAccessCostNs(uint64_t Ns) { mAccessCostNs = Ns; }
  uint64_t AccessCostNs() const { return mAccessCostNs; }

private:
  struct Range {
    uint32_t First;
    uint32_t End;
    IoDevice *Device;
  };
  IoDevice *Find(uint16_t Port) const;
  void NoteUnclaimed(uint16_t Port, uint32_t Value);

  VirtualClock &mClock;
  AccessTrace &mTrace;
  uint64_t mAccessCostNs = kDefaultAccessCostNs;
  std::vector<Range> mRanges;
  std::vector<Unclaimed> mUnclaimed;
};

} // namespace emu
