#include "IoBus.h"

namespace emu {

bool IoBus::Attach(uint16_t First, uint16_t Count, IoDevice &Device) {
  uint32_t End = uint32_t(First) + Count;
  for (const Range &R : mRanges) {
    if (First < R.End && R.First < End) {
      return false;
    }
  }
  mRanges.push_back(Range{First, End, &Device});
  return true;
}

IoDevice *IoBus::Find(uint16_t Port) const {
  for (const Range &R : mRanges) {
    if (Port >= R.First && Port < R.End) {
      return R.Device;
    }
  }
  return nullptr;
}

uint32_t IoBus::Read(uint16_t Port, uint8_t Width) {
  mClock.Advance(mAccessCostNs);
  IoDevice *Device = Find(Port);
  uint32_t Value = Device != nullptr ? Device->IoRead(Port, Width) & OpenBus(Width) : OpenBus(Width);
  mTrace.Record(mClock.NowNs(), AccessKind::IoRead, Width, Port, Value);
  return Value;
}

void IoBus::Write(uint16_t Port, uint8_t Width, uint32_t Value) {
  mClock.Advance(mAccessCostNs);
  Value &= OpenBus(Width);
  mTrace.Record(mClock.NowNs(), AccessKind::IoWrite, Width, Port, Value);
  if (IoDevice *Device = Find(Port)) {
    Device->IoWrite(Port, Width, Value);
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
  if (mUnclaimed.size() < kUnclaimedPorts) {
    mUnclaimed.push_back(Unclaimed{Port, Value, 1});
  }
}

} // namespace emu
