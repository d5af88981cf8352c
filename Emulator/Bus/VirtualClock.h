// The emulated machine's time. Nothing timed in the emulator reads the host
// clock: devices compute their state from this clock, which advances only by
// what the emulated machine does (each bus access costs a fixed time).
#pragma once

#include <cstdint>

namespace emu {

class VirtualClock {
public:
  uint64_t NowNs() const { return mNowNs; }
  void Advance(uint64_t Ns) { mNowNs += Ns; }
  void Reset() { mNowNs = 0; }

private:
  uint64_t mNowNs = 0;
};

} // namespace emu
