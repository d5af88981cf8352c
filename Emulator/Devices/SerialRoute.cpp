#include "SerialRoute.h"

#include "DeviceNotes.h"

namespace emu {

SerialRoute::SerialRoute(Uart16550 &Uart, uint8_t LogicalDevice, const PciLpcBridge &Lpc, const SuperIo *Chip, const VirtualClock &Clock)
    : mUart(Uart), mLogicalDevice(LogicalDevice), mLpc(Lpc), mChip(Chip), mClock(Clock) {}

std::optional<SerialSilence> SerialRoute::Closed() const {
  if (!mLpc.RoutesCom(mUart.Base())) {
    return SerialSilence::DecodeClosed;
  }
  if (mChip == nullptr || mUart.Config().Presence == UartPresence::Absent) {
    return std::nullopt;
  }
  if ((mChip->Activate(mLogicalDevice) & 0x01) == 0) {
    return SerialSilence::DeviceInactive;
  }
  if (!mChip->Decodes(mLogicalDevice, mUart.Base())) {
    return SerialSilence::DeviceElsewhere;
  }
  return std::nullopt;
}

std::string SerialRoute::Describe(SerialSilence Reason) const {
  switch (Reason) {
  case SerialSilence::DecodeClosed:
    return FormatNote("the LPC decode pair (PCI 0:31.0 offset 0x80) held 0x%08X: %s; neither routes 0x%03X", mLpc.DecodePair(),
                      mLpc.DescribeComDecode().c_str(), unsigned(mUart.Base()));
  case SerialSilence::DeviceInactive:
    return FormatNote("Super I/O logical device %u was inactive (activate register 0x30 = 0x%02X)", unsigned(mLogicalDevice),
                      unsigned(mChip->Activate(mLogicalDevice)));
  case SerialSilence::DeviceElsewhere:
    return FormatNote("Super I/O logical device %u was active at 0x%04X (base registers 0x60/0x61), not at 0x%03X",
                      unsigned(mLogicalDevice), unsigned(mChip->IoBase(mLogicalDevice)), unsigned(mUart.Base()));
  case SerialSilence::Count: break;
  }
  return "?";
}

bool SerialRoute::Admit() {
  std::optional<SerialSilence> Reason = Closed();
  if (!Reason) {
    ++mRouted;
    return true;
  }
  SerialSilenceRecord &R = mSilences[size_t(*Reason)];
  if (R.Accesses++ == 0) {
    R.FirstNs = mClock.NowNs();
    R.Why = Describe(*Reason);
  }
  return false;
}

uint32_t SerialRoute::IoRead(uint16_t Port, uint8_t Width) {
  if (!Admit()) {
    return OpenBus(Width);
  }
  if (mUart.Config().Presence != UartPresence::Absent) {
    return mUart.IoRead(Port, Width);
  }
  ++mFloating;
  uint32_t Value = 0;
  for (uint8_t Lane = 0; Lane < Width; ++Lane) {
    uint32_t Offset = uint32_t(Port) + Lane - mUart.Base();
    uint8_t Byte = Offset < Uart16550::kPortCount ? mUart.Config().AbsentReads : 0xFF;
    Value |= uint32_t(Byte) << (8 * Lane);
  }
  return Value;
}

void SerialRoute::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (!Admit()) {
    return;
  }
  if (mUart.Config().Presence == UartPresence::Absent) {
    ++mFloating;
    return;
  }
  mUart.IoWrite(Port, Width, Value);
}

std::vector<std::string> SerialRoute::SilenceLines() const {
  std::vector<std::string> Lines;
  for (const SerialSilenceRecord &R : mSilences) {
    if (R.Accesses != 0) {
      Lines.push_back(CountOf(R.Accesses, "access", "accesses") +
                      FormatNote(" to ports 0x%03X-0x%03X reached no device, the first at %.3f us: ", unsigned(mUart.Base()),
                                 unsigned(mUart.Base() + Uart16550::kPortCount - 1), R.FirstNs / 1000.0) +
                      R.Why);
    }
  }
  if (mFloating != 0) {
    Lines.push_back(CountOf(mFloating, "access", "accesses") +
                    FormatNote(" to ports 0x%03X-0x%03X reached the LPC bus and found no part there: each read returned 0x%02X, "
                               "what the bus floats to",
                               unsigned(mUart.Base()), unsigned(mUart.Base() + Uart16550::kPortCount - 1),
                               unsigned(mUart.Config().AbsentReads)));
  }
  return Lines;
}

} // namespace emu
