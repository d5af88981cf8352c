#include "SerialRoute.h"

#include "DeviceNotes.h"

namespace emu {

SerialRoute::SerialRoute(Uart16550 &Uart, uint8_t LogicalDevice, const PciLpcBridge &Lpc, const SuperIo *Chip, const VirtualClock &Clock)
    : mUart(Uart), mLogicalDevice(LogicalDevice), mLpc(Lpc), mChip(Chip), mClock(Clock) {}

std::optional<SerialSilence> SerialRoute::Closed() const { return mClosed; }

// The two device cases use mChip unchecked. Update sets those reasons only where a chip exists:
// without one, a present UART counts as active at its own base, so only the decode pair can close
// its range.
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

// Keeps the earliest lines and only counts the rest, so firmware that keeps moving a UART cannot
// grow the list without bound.
void SerialRoute::Note(std::string Line) {
  if (mMoves.size() < kMovesKept) {
    mMoves.push_back(std::move(Line));
  } else {
    ++mMovesNotKept;
  }
}

// Only reached where no UART answers in the range: a closed route, or an
// absent part's range open to the bus.
uint32_t SerialRoute::IoRead(uint16_t Port, uint8_t Width) {
  if (mClosed) {
    SerialSilenceRecord &R = mSilences[size_t(*mClosed)];
    // Only the first access under a reason stores the time and text. Describe reads the live
    // registers, so it has to run now, before they change again.
    if (R.Accesses++ == 0) {
      R.FirstNs = mClock.NowNs();
      R.Why = Describe(*mClosed);
    }
    return OpenBus(Width);
  }
  ++mFloating;
  uint32_t Value = 0;
  for (uint8_t Lane = 0; Lane < Width; ++Lane) {
    // A port below the base wraps to a huge offset and fails the range test. With base 0x3F8, a
    // 2-byte read at 0x3F7 gives 0xFF in the low byte and AbsentReads in the high one.
    uint32_t Offset = uint32_t(Port) + Lane - mUart.Base();
    uint8_t Byte = Offset < Uart16550::kPortCount ? mUart.Config().AbsentReads : 0xFF;
    Value |= uint32_t(Byte) << (8 * Lane);
  }
  return Value;
}

// The value is lost; IoRead is called for its counting alone.
void SerialRoute::IoWrite(uint16_t Port, uint8_t Width, uint32_t) { IoRead(Port, Width); }

PortHandler SerialRoute::Handler(uint16_t) { return PortHandler{ReadPort, WritePort, this}; }

__attribute__((noinline)) uint32_t ZULD_PORT_ABI SerialRoute::ReadOther(void *Context, uint16_t Port, uint8_t Width) {
  return static_cast<SerialRoute *>(Context)->IoRead(Port, Width) & OpenBus(Width);
}

void ZULD_PORT_ABI SerialRoute::WritePort(void *Context, uint16_t Port, uint8_t Width, uint32_t Value) {
  static_cast<SerialRoute *>(Context)->IoWrite(Port, Width, Value);
}

std::vector<std::string> SerialRoute::Lines() const {
  const unsigned First = mUart.Base(), Last = mUart.Base() + Uart16550::kPortCount - 1;
  std::vector<std::string> Lines;
  for (const SerialSilenceRecord &R : mSilences) {
    if (R.Accesses != 0) {
      Lines.push_back(CountOf(R.Accesses, "access", "accesses") +
                      FormatNote(" to ports 0x%03X-0x%03X reached no device, the first at %.3f us: ", First, Last, R.FirstNs / 1000.0) +
                      R.Why);
    }
  }
  if (mFloating != 0) {
    Lines.push_back(CountOf(mFloating, "access", "accesses") +
                    FormatNote(" to ports 0x%03X-0x%03X reached the LPC bus and found no part there: each read returned 0x%02X, "
                               "what the bus floats to",
                               First, Last, unsigned(mUart.Config().AbsentReads)));
  }
  Lines.insert(Lines.end(), mMoves.begin(), mMoves.end());
  if (mMovesNotKept != 0) {
    Lines.push_back("and " + CountOf(mMovesNotKept, "more change", "more changes") + " of where this UART answered");
  }
  return Lines;
}

void SerialRouting::Place(uint16_t Base, IoDevice &Device) {
  mBus.Route(Base, Uart16550::kPortCount, &Device);
  mRouted[mRoutedCount++] = Base;
}

void SerialRouting::Update() {
  // First pass: the base at which each UART would answer, left empty when it is absent, inactive
  // or not routed by the decode pair.
  std::array<std::optional<uint16_t>, 2> At;
  for (size_t I = 0; I < 2; ++I) {
    const SerialRoute &R = *mRoutes[I];
    if (R.mUart.Config().Presence == UartPresence::Absent) {
      continue;
    }
    uint16_t Base = R.mChip != nullptr ? R.mChip->IoBase(R.mLogicalDevice) : R.mUart.Base();
    bool Active = R.mChip == nullptr || (R.mChip->Activate(R.mLogicalDevice) & 0x01) != 0;
    if (Active && R.mLpc.RoutesCom(Base)) {
      At[I] = Base;
    }
  }
  SerialRoute &Second = *mRoutes[1];
  // The test of At[0] matters, because two empty optionals compare equal. mContended then limits
  // the note to the moment the clash begins.
  bool Contended = At[0] && At[0] == At[1];
  if (Contended && !Second.mContended) {
    Second.Note(FormatNote("Super I/O logical device %u was active at 0x%03X, as was logical device %u, whose UART answered there: "
                           "this one heard nothing there, from %.3f us",
                           unsigned(Second.mLogicalDevice), unsigned(*At[1]), unsigned(mRoutes[0]->mLogicalDevice),
                           Second.mClock.NowNs() / 1000.0));
  }
  Second.mContended = Contended;
  if (Contended) {
    At[1].reset();
  }

  // Every old range is cleared before any new one is placed, or clearing one UART's former range
  // could remove the other that has just moved there. Each pass below places at most one range per
  // route, so mRouted needs four slots.
  for (size_t K = 0; K < mRoutedCount; ++K) {
    mBus.Route(mRouted[K], Uart16550::kPortCount, nullptr);
  }
  mRoutedCount = 0;
  for (size_t I = 0; I < 2; ++I) {
    SerialRoute &R = *mRoutes[I];
    if (At[I]) {
      R.mUart.SetIoBase(*At[I]);
      Place(*At[I], R.mUart);
      // mAnswersAt still holds the previous result here, so repeated updates with an unchanged
      // base add no line.
      if (*At[I] != R.mUart.Base() && At[I] != R.mAnswersAt) {
        R.Note(FormatNote("Super I/O logical device %u was active at 0x%03X (base registers 0x60/0x61): this UART answered at ports "
                          "0x%03X-0x%03X from %.3f us",
                          unsigned(R.mLogicalDevice), unsigned(*At[I]), unsigned(*At[I]), unsigned(*At[I] + Uart16550::kPortCount - 1),
                          R.mClock.NowNs() / 1000.0));
      }
    }
    R.mAnswersAt = At[I];
  }

  // Runs after both UARTs are placed, since either may cover this range. If the two devices swap
  // 0x3F8 and 0x2F8, each home is covered by the other UART and neither SerialRoute goes on the
  // bus.
  for (size_t I = 0; I < 2; ++I) {
    SerialRoute &R = *mRoutes[I];
    const uint16_t Home = R.mUart.Base();
    std::optional<uint8_t> CoveredBy;
    for (size_t J = 0; J < 2; ++J) {
      if (At[J] == Home) {
        CoveredBy = mRoutes[J]->mLogicalDevice;
      }
    }
    if (CoveredBy && *CoveredBy != R.mLogicalDevice && CoveredBy != R.mCoveredBy) {
      R.Note(FormatNote("ports 0x%03X-0x%03X reached the UART of Super I/O logical device %u, active there, from %.3f us", unsigned(Home),
                        unsigned(Home + Uart16550::kPortCount - 1), unsigned(*CoveredBy), R.mClock.NowNs() / 1000.0));
    }
    R.mCoveredBy = CoveredBy;
    R.mClosed.reset();
    if (CoveredBy) {
      continue;
    }
    const UartConfig &U = R.mUart.Config();
    // The decode pair is tested first, so a range closed on both counts is reported as
    // DecodeClosed. A routed range of an absent part leaves mClosed empty, which sends IoRead down
    // its floating path.
    if (!R.mLpc.RoutesCom(Home)) {
      R.mClosed = SerialSilence::DecodeClosed;
    } else if (U.Presence != UartPresence::Absent) {
      bool Active = (R.mChip->Activate(R.mLogicalDevice) & 0x01) != 0;
      R.mClosed = Active ? SerialSilence::DeviceElsewhere : SerialSilence::DeviceInactive;
    }
    // An absent part on a pulled-up bus reads the open bus however it is
    // routed: its range stays empty.
    if (U.Presence != UartPresence::Absent || U.AbsentReads != 0xFF) {
      Place(Home, R);
    }
  }
}

} // namespace emu
