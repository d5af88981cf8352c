#include "IoBus.h"

#include <algorithm>
#include <new>
#include <utility>

namespace emu {

namespace {

uint32_t ZULD_PORT_ABI DeviceRead(void *Context, uint16_t Port, uint8_t Width) {
  // IoRead may return stray high bits; the mask cuts them to Width bytes, as PortHandler promises.
  return static_cast<IoDevice *>(Context)->IoRead(Port, Width) & OpenBus(Width);
}

void ZULD_PORT_ABI DeviceWrite(void *Context, uint16_t Port, uint8_t Width, uint32_t Value) {
  static_cast<IoDevice *>(Context)->IoWrite(Port, Width, Value);
}

} // namespace

PortHandler IoDevice::Handler(uint16_t) { return PortHandler{DeviceRead, DeviceWrite, this}; }

namespace {

// The last bus's table, cleared: a machine reset for every fuzz input
// would otherwise allocate and zero 1.5 MiB each time.
PortHandler *gSpareTable = nullptr;

} // namespace

IoBus::IoBus(VirtualClock &Clock, AccessTrace &Trace)
    : mClock(Clock), mTrace(Trace), mPorts(gSpareTable != nullptr ? std::exchange(gSpareTable, nullptr)
                                                                   : static_cast<PortHandler *>(std::calloc(kPorts, sizeof(PortHandler)))) {
  if (!mPorts) {
    throw std::bad_alloc();
  }
}

IoBus::~IoBus() {
  if (gSpareTable != nullptr) {
    return;
  }
  if (mLowSet <= mHighSet) {
    std::fill(mPorts.get() + mLowSet, mPorts.get() + mHighSet + 1, PortHandler{});
  }
  gSpareTable = mPorts.release();
}

void IoBus::Set(uint32_t Port, const PortHandler &H) {
  mPorts[Port] = H;
  mLowSet = std::min(mLowSet, Port);
  mHighSet = std::max(mHighSet, Port);
}

__attribute__((noinline)) ZULD_PORT_ABI uint32_t IoBus::ReadTraced(uint16_t Port, uint8_t Width) {
  // Time moves first, so the device answers for the end of the cycle. The record waits for the
  // handler because it needs the value read.
  mClock.Advance(mAccessCostNs);
  const PortHandler &H = mPorts[Port];
  uint32_t Value = H.Read != nullptr ? H.Read(H.Context, Port, Width) : OpenBus(Width);
  mTrace.Record(mClock.NowNs(), AccessKind::IoRead, Width, Port, Value);
  return Value;
}

__attribute__((noinline)) ZULD_PORT_ABI void IoBus::WriteTraced(uint16_t Port, uint8_t Width, uint32_t Value) {
  mClock.Advance(mAccessCostNs);
  Value &= OpenBus(Width);
  // Recorded ahead of the handler, so the write precedes anything the handler itself traces.
  mTrace.Record(mClock.NowNs(), AccessKind::IoWrite, Width, Port, Value);
  const PortHandler &H = mPorts[Port];
  if (H.Write != nullptr) {
    H.Write(H.Context, Port, Width, Value);
  } else {
    NoteUnclaimed(Port, Value);
  }
}

void IoBus::NoteUnclaimed(uint16_t Port, uint32_t Value) {
  for (Unclaimed &U : mUnclaimed) {
    if (U.Port == Port) {
      ++U.Count;
      return;
    }
  }
  // Once the list is full, new ports are ignored while those already listed go on counting.
  if (mUnclaimed.size() < kUnclaimedPorts) {
    mUnclaimed.push_back(Unclaimed{Port, Value, 1});
  }
}

bool IoBus::Attach(uint16_t First, uint16_t Count, IoDevice &Device) {
  uint32_t End = uint32_t(First) + Count;
  if (End > kPorts) {
    return false;
  }
  for (const Range &R : mRanges) {
    if (First < R.End && R.First < End) {
      return false;
    }
  }
  mRanges.push_back(Range{First, End, &Device});
  for (uint32_t Port = First; Port < End; ++Port) {
    Set(Port, Device.Handler(uint16_t(Port - First)));
  }
  return true;
}

void IoBus::DetachAll() {
  for (const Range &R : mRanges) {
    for (uint32_t Port = R.First; Port < R.End; ++Port) {
      mPorts[Port] = PortHandler{};
    }
  }
  mRanges.clear();
}

IoDevice *IoBus::AttachedAt(uint16_t Port) const {
  for (const Range &R : mRanges) {
    if (Port >= R.First && Port < R.End) {
      return R.Device;
    }
  }
  return nullptr;
}

void IoBus::Route(uint16_t First, uint16_t Count, IoDevice *Device) {
  for (uint32_t Port = First; Port < uint32_t(First) + Count && Port < kPorts; ++Port) {
    if (AttachedAt(uint16_t(Port)) == nullptr) {
      Set(Port, Device != nullptr ? Device->Handler(uint16_t(Port - First)) : PortHandler{});
    }
  }
}

} // namespace emu
