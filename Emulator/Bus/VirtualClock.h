// The emulated machine's time. Nothing timed in the emulator reads the host
// clock: devices compute their state from this clock, which advances only by
// what the emulated machine does (each bus access costs a fixed time). A
// deadline on it is the watchdog's: the step that reaches it calls OnPast,
// once, which may end the running event and never return.
#pragma once

#include <cstdint>

namespace emu {

class VirtualClock {
public:
  uint64_t NowNs() const { return mNowNs; }
  // For a signal handler on this thread that watches the clock move.
  const uint64_t *NowAddress() const { return &mNowNs; }
  void Advance(uint64_t Ns) {
    mNowNs += Ns;
    if (mNowNs >= mDeadlineNs) {
      Expire();
    }
  }
  void Reset() { mNowNs = 0; }

  void SetDeadline(uint64_t AtNs, void (*OnPast)(void *), void *Data) {
    mDeadlineNs = AtNs;
    mOnPast = OnPast;
    mData = Data;
  }
  void ClearDeadline() { mDeadlineNs = UINT64_MAX; }

private:
  // Out of line and on the port path's convention (IoDevice.h): the bus
  // inlines Advance into handlers called from the module, which would
  // otherwise save ten xmm registers on every access for this rare call.
  __attribute__((noinline, ms_abi)) void Expire() {
    mDeadlineNs = UINT64_MAX;
    if (mOnPast != nullptr) {
      mOnPast(mData);
    }
  }

  uint64_t mNowNs = 0;
  uint64_t mDeadlineNs = UINT64_MAX;
  void (*mOnPast)(void *) = nullptr;
  void *mData = nullptr;
};

} // namespace emu
