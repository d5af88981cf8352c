#include "Uart16550.h"

#include <algorithm>
#include <cstdio>

namespace emu {

namespace {

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrClearTx = 0x04;
constexpr uint8_t kIirNoInterrupt = 0x01;
constexpr uint8_t kIirFifosEnabled = 0xC0;
constexpr uint8_t kIirFifosUnusable = 0x80;
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kLsrTemt = 0x40;

} // namespace

const char *UartRegisterName(UartRegister Register) {
  switch (Register) {
  case UartRegister::Rbr: return "RBR";
  case UartRegister::Thr: return "THR";
  case UartRegister::Dll: return "DLL";
  case UartRegister::Dlm: return "DLM";
  case UartRegister::Ier: return "IER";
  case UartRegister::Iir: return "IIR";
  case UartRegister::Fcr: return "FCR";
  case UartRegister::Lcr: return "LCR";
  case UartRegister::Mcr: return "MCR";
  case UartRegister::Lsr: return "LSR";
  case UartRegister::Msr: return "MSR";
  case UartRegister::Scr: return "SCR";
  case UartRegister::Count: break;
  }
  return "?";
}

const char *UartByteFateName(UartByteFate Fate) {
  switch (Fate) {
  case UartByteFate::InFlight: return "in flight";
  case UartByteFate::Sent: return "sent";
  case UartByteFate::Lost: return "lost";
  case UartByteFate::Dropped: return "dropped";
  case UartByteFate::NotSent: return "not sent";
  case UartByteFate::Masked: return "masked by break";
  }
  return "?";
}

// Example: LCR 0x1A has low bits 2 (7 data bits), bit 2 clear (1 stop bit), and bits 3 and 4 set
// (even parity), so 7E1. DLAB is not looked at, so opening the divisor latch leaves the settings
// equal.
UartLineSettings UartLineSettings::From(uint8_t Lcr, uint16_t Divisor) {
  UartLineSettings S;
  S.Divisor = Divisor;
  S.DataBits = uint8_t(5 + (Lcr & 0x03));
  S.Break = (Lcr & 0x40) != 0;
  // LCR bit 2 with 5 data bits means 1.5 stop bits, otherwise 2.
  S.StopHalfBits = (Lcr & 0x04) == 0 ? 2 : (S.DataBits == 5 ? 3 : 4);
  if ((Lcr & 0x08) == 0) {
    S.Parity = 'N';
  } else if ((Lcr & 0x20) != 0) {
    // With bit 5 set the parity bit is a constant, the inverse of bit 4: set gives space (0),
    // clear gives mark (1).
    S.Parity = (Lcr & 0x10) != 0 ? 'S' : 'M';
  } else {
    S.Parity = (Lcr & 0x10) != 0 ? 'E' : 'O';
  }
  return S;
}

// Divisor 12 gives 1843200 / 192 = 9600. The largest product, 16 x 65535, is still below the input
// clock, so a nonzero divisor never yields 0.
uint32_t UartLineSettings::Baud() const { return Divisor == 0 ? 0 : Uart16550::kInputClockHz / (16u * Divisor); }

// Half bits keep 1.5 stop bits a whole number: 8N1 is 2 x (1 + 8) + 2 = 20, and 5N1.5 is 2 x (1 +
// 5) + 3 = 15.
uint32_t UartLineSettings::FrameHalfBits() const { return 2u * (1u + DataBits + (Parity == 'N' ? 0u : 1u)) + StopHalfBits; }

std::string UartLineSettings::ToString() const {
  char Speed[32];
  if (Divisor == 0) {
    std::snprintf(Speed, sizeof Speed, "no clock");
  } else if (Uart16550::kInputClockHz % (16u * Divisor) == 0) {
    std::snprintf(Speed, sizeof Speed, "%u", Baud());
  } else {
    // Reached when the rate is not a whole number: divisor 7 prints 16457.1, where Baud would
    // round down to 16457.
    std::snprintf(Speed, sizeof Speed, "%.1f", double(Uart16550::kInputClockHz) / (16.0 * Divisor));
  }
  const char *Stop = StopHalfBits == 2 ? "1" : (StopHalfBits == 3 ? "1.5" : "2");
  char Line[64];
  std::snprintf(Line, sizeof Line, "%s %u%c%s%s", Speed, unsigned(DataBits), Parity, Stop, Break ? " break" : "");
  return Line;
}

// The widening cast comes first because the product outgrows 32 bits at large divisors. Divisor 0
// gives 0 ns, which is why Sync starts no frame at that divisor.
uint64_t Uart16550::CharacterTimeNs(const UartLineSettings &Settings) {
  // Half bits x divisor x 16 / 2 / 1843200 Hz in ns = x 78125 / 18.
  uint64_t Numerator = uint64_t(Settings.FrameHalfBits()) * Settings.Divisor * 78125u;
  // Adding 17 rounds up. At 115200 8N1 the numerator is 20 x 1 x 78125 = 1562500, and 1562517 / 18
  // gives 86806 ns.
  return (Numerator + 17u) / 18u;
}

Uart16550::Uart16550(std::string Name, uint16_t Base, const UartConfig &Config, VirtualClock &Clock)
    : mName(std::move(Name)), mBase(Base), mIoBase(Base), mConfig(Config), mClock(Clock) {
  // A machine reset to a new platform builds its UARTs again: room for a
  // few hundred lines up front instead of growing into it on every input.
  mTranscript.reserve(kTranscriptReserve);
  Reset();
}

// Discards whatever is queued or shifting without settling it first. The I/O base is left where
// the board's routing last put it.
void Uart16550::Reset() {
  mLcr = mConfig.InitialLcr;
  mIer = 0;
  mMcr = 0;
  mScr = 0;
  mFcr = 0;
  mDivisor = mConfig.InitialDivisor;
  mFifoEnabled = mConfig.HasFifo && mConfig.FifoEnabled;
  mFifosWereOn = mFifoEnabled;
  mStuck = mConfig.Presence == UartPresence::Stuck;
  mTxFifo.clear();
  mShifting = false;
  mShiftEntry = kNoEntry;
  mShiftEndNs = 0;
  // The first byte after a reset cannot start shifting before the reset itself.
  mShiftFreeNs = mClock.NowNs();
  // mLsr is not set here; the next access finds the state unsettled and works it out before
  // reporting it.
  Unsettle();
  mTranscript.clear();
  mTranscriptOverflow = 0;
  mSentBytes = 0;
  mBreakSpans.clear();
  mBreakSpansNotKept = 0;
  mOpenSpanKept = false;
  mShiftUnderBreak = false;
  mShiftSpan = kNoEntry;
  if (BreakOn()) {
    // Powered on at break: the span starts now.
    mLcr = uint8_t(mLcr & ~kLcrBreak);
    // WriteLcr opens a span only when the break bit goes from off to on, so the bit was taken out
    // just above. With it still set, this call would return early and the break would go
    // unrecorded.
    WriteLcr(mConfig.InitialLcr);
  }
  ClearCounts();
  mNotes.Clear();
}

void Uart16550::ClearCounts() {
  mReads.fill(0);
  mWrites.fill(0);
}

// Reads 0x01 with the FIFOs off or absent, 0xC1 with them on, and 0x81 with them on but configured
// unusable.
uint8_t Uart16550::PeekIir() const {
  uint8_t FifoBits = mConfig.FifoUsable ? kIirFifosEnabled : kIirFifosUnusable;
  return uint8_t(kIirNoInterrupt | (mFifoEnabled ? FifoBits : 0));
}

uint8_t Uart16550::PeekLsr() {
  // The comparison includes equality because Sync counts a frame as ended at the very nanosecond
  // of its end.
  if (mClock.NowNs() >= mSettledUntil) {
    Sync();
  }
  return mLsr;
}

PortHandler Uart16550::Handler(uint16_t Offset) {
  switch (Offset) {
  case 0: return PortHandler{ReadOther, WriteThrPort, this};
  case 5: return PortHandler{ReadLsr, WriteOther, this};
  default: return PortHandler{ReadOther, WriteOther, this};
  }
}

// ReadLsr, the console's poll, is in PortPolls.cpp.

__attribute__((noinline)) uint32_t ZULD_PORT_ABI Uart16550::ReadOther(void *Context, uint16_t Port, uint8_t Width) {
  return static_cast<Uart16550 *>(Context)->IoRead(Port, Width) & OpenBus(Width);
}

// A byte of the console: straight to the transmitter while the divisor
// latch is closed.
void ZULD_PORT_ABI Uart16550::WriteThrPort(void *Context, uint16_t Port, uint8_t Width, uint32_t Value) {
  Uart16550 &U = *static_cast<Uart16550 *>(Context);
  // With DLAB set this port is the low divisor byte, which WriteByte handles and counts as DLL.
  if (Width != 1 || (U.mLcr & kLcrDlab) != 0) {
    WriteOther(Context, Port, Width, Value);
    return;
  }
  ++U.mWrites[size_t(UartRegister::Thr)];
  // The queue must be drained up to now before WriteThr judges whether it is full. No Unsettle
  // follows, unlike in WriteByte: a THR write changes no line setting, and WriteThr syncs again
  // whenever it queues a byte.
  if (U.mClock.NowNs() >= U.mSettledUntil) {
    U.Settle();
  }
  U.WriteThr(uint8_t(Value));
}

__attribute__((noinline)) void ZULD_PORT_ABI Uart16550::WriteOther(void *Context, uint16_t Port, uint8_t Width, uint32_t Value) {
  static_cast<Uart16550 *>(Context)->IoWrite(Port, Width, Value);
}

__attribute__((noinline)) ZULD_PORT_ABI void Uart16550::Settle() { Sync(); }

// Also refreshes mCharacterNs, which is what Sync calls it for. The cached pair holds until
// Unsettle.
const UartLineSettings &Uart16550::Settings() {
  if (!mSettingsKnown) {
    mSettings = LineSettings();
    mCharacterNs = CharacterTimeNs(mSettings);
    mSettingsKnown = true;
  }
  return mSettings;
}

// DLAB diverts only offsets 0 and 1; the rest read the same with the latch open or closed.
uint8_t Uart16550::ReadByte(uint8_t Offset) {
  bool Dlab = (mLcr & kLcrDlab) != 0;
  auto Count = [this](UartRegister R) { ++mReads[size_t(R)]; };
  switch (Offset) {
  case 0:
    if (Dlab) {
      Count(UartRegister::Dll);
      return uint8_t(mDivisor & 0xFF);
    }
    Count(UartRegister::Rbr);
    return 0x00;
  case 1:
    if (Dlab) {
      Count(UartRegister::Dlm);
      return uint8_t(mDivisor >> 8);
    }
    Count(UartRegister::Ier);
    return mIer;
  case 2: Count(UartRegister::Iir); return PeekIir();
  case 3: Count(UartRegister::Lcr); return mLcr;
  case 4: Count(UartRegister::Mcr); return mMcr;
  case 5: Count(UartRegister::Lsr); return PeekLsr();
  case 6: Count(UartRegister::Msr); return 0x00;
  default: Count(UartRegister::Scr); return mScr;
  }
}

// Order matters: sync, change, unsettle. When the divisor changes with bytes queued, frames
// already over are finished at the old speed, the one in the shift register keeps its end time,
// and those still waiting take the new speed.
void Uart16550::WriteByte(uint8_t Offset, uint8_t Value) {
  bool Dlab = (mLcr & kLcrDlab) != 0;
  auto Count = [this](UartRegister R) { ++mWrites[size_t(R)]; };
  // Settle the transmitter at the old settings before any of them changes.
  Sync();
  switch (Offset) {
  case 0:
    if (Dlab) {
      Count(UartRegister::Dll);
      mDivisor = uint16_t((mDivisor & 0xFF00) | Value);
    } else {
      Count(UartRegister::Thr);
      WriteThr(Value);
    }
    break;
  case 1:
    if (Dlab) {
      Count(UartRegister::Dlm);
      mDivisor = uint16_t((mDivisor & 0x00FF) | (Value << 8));
    } else {
      Count(UartRegister::Ier);
      mIer = Value & 0x0F;
    }
    break;
  case 2:
    Count(UartRegister::Fcr);
    WriteFcr(Value);
    break;
  case 3:
    Count(UartRegister::Lcr);
    WriteLcr(Value);
    break;
  case 4:
    Count(UartRegister::Mcr);
    mMcr = Value & 0x1F;
    if ((Value & 0x10) != 0) {
      mNotes.Add(FormatNote("MCR 0x%02x selects loopback, which is not modelled", Value));
    }
    break;
  case 5:
    Count(UartRegister::Lsr);
    mNotes.Add(FormatNote("write 0x%02x to LSR ignored", Value));
    break;
  case 6:
    Count(UartRegister::Msr);
    mNotes.Add(FormatNote("write 0x%02x to MSR ignored", Value));
    break;
  default:
    Count(UartRegister::Scr);
    mScr = Value;
    break;
  }
  Unsettle();
}

// Expects a settled transmitter. A byte gets its transcript entry even if it is then refused; past
// the cap it is queued as kNoEntry, so it still takes up transmitter time but has no record.
void Uart16550::WriteThr(uint8_t Value) {
  size_t Entry = kNoEntry;
  if (mTranscript.size() < kTranscriptCap) {
    Entry = mTranscript.size();
    mTranscript.push_back(UartByte{Value, mClock.NowNs(), Settings(), UartByteFate::InFlight, 0});
  } else {
    ++mTranscriptOverflow;
  }
  if (mStuck) {
    SetFate(Entry, UartByteFate::NotSent);
    return;
  }
  // The shift register holds one byte beyond this capacity. Written at one instant to an idle,
  // clocked UART, 17 bytes fit with FIFOs on and the 18th is dropped; without them two fit and the
  // third overwrites the second.
  if (mTxFifo.size() >= FifoCapacity()) {
    if (mFifoEnabled) {
      // A full FIFO does not take the byte.
      mNotes.Add(FormatNote("overrun: THR write 0x%02x with the transmit FIFO full; byte dropped", Value));
      SetFate(Entry, UartByteFate::Dropped);
      return;
    }
    // The holding register is simply overwritten.
    mNotes.Add(FormatNote("overrun: THR write 0x%02x with the holding register full; previous byte overwritten", Value));
    SetFate(mTxFifo.back(), UartByteFate::Dropped);
    mTxFifo.pop_back();
  }
  mTxFifo.push_back(Entry);
  // Moves the byte into an idle shift register at once and refreshes LSR.
  Sync();
}

bool Uart16550::KeptPowerOnSettings() const {
  // The value is compared as well because SetDivisor changes it without raising the write counts.
  // The 0x3F mask leaves out break and DLAB.
  return Writes(UartRegister::Dll) == 0 && Writes(UartRegister::Dlm) == 0 && mDivisor == mConfig.InitialDivisor &&
         (mLcr & 0x3F) == (mConfig.InitialLcr & 0x3F);
}

void Uart16550::WriteFcr(uint8_t Value) {
  mFcr = Value;
  if (!mConfig.HasFifo) {
    mNotes.Add(FormatNote("FCR write 0x%02x ignored: no FIFOs", Value));
    return;
  }
  bool Enable = (Value & kFcrEnable) != 0;
  if (Enable != mFifoEnabled) {
    // Switching between FIFO and holding-register mode empties the FIFOs.
    ClearTransmitFifo(Enable ? "FIFOs enabled" : "FIFOs disabled");
    // The capacity changes with this flag, so the queue is emptied first. The byte in the shift
    // register is not touched and goes on to its end.
    mFifoEnabled = Enable;
    mFifosWereOn = mFifosWereOn || Enable;
    return;
  }
  // The clear bit counts only together with the enable bit. Writing 0x04 alone while the FIFOs are
  // on switches them off instead, which empties the queue too.
  if (Enable && (Value & kFcrClearTx) != 0) {
    ClearTransmitFifo("transmit FIFO cleared");
  }
  // FCR bit 1 (receive FIFO clear) has nothing to clear: nothing is received.
}

// Acts on the spans only when the break bit changes. The transmitter must be synced beforehand, so
// that mShifting tells whether a frame is on the line at this moment.
void Uart16550::WriteLcr(uint8_t Value) {
  bool Was = BreakOn();
  mLcr = Value;
  if (Was == BreakOn()) {
    return;
  }
  if (!Was) {
    // Past the cap a break is only counted. The flag then stays false, so the end of that break
    // does not overwrite the end of the last kept span.
    mOpenSpanKept = mBreakSpans.size() < kBreakSpanCap;
    if (mOpenSpanKept) {
      mBreakSpans.push_back(UartBreakSpan{mClock.NowNs(), std::nullopt, 0});
    } else {
      ++mBreakSpansNotKept;
    }
    if (mShifting) {
      // A frame already under way is spoilt by a break that starts in its middle.
      MarkUnderBreak(mShiftEntry);
    }
    return;
  }
  if (mOpenSpanKept) {
    mBreakSpans.back().OffNs = mClock.NowNs();
  }
  mOpenSpanKept = false;
}

void Uart16550::MarkUnderBreak(size_t Entry) {
  // The first break to touch a frame keeps it: a byte overlapped by two breaks counts in the first
  // span only.
  if (mShiftUnderBreak) {
    return;
  }
  mShiftUnderBreak = true;
  if (Entry != kNoEntry) {
    mTranscript[Entry].UnderBreak = true;
  }
  // Kept as an index because the vector may move its elements when a later break is added.
  mShiftSpan = mOpenSpanKept ? mBreakSpans.size() - 1 : kNoEntry;
}

void Uart16550::ClearTransmitFifo(const char *Why) {
  if (!mTxFifo.empty()) {
    mNotes.Add(FormatNote("%s: %zu byte(s) not yet sent are lost", Why, mTxFifo.size()));
  }
  for (size_t Entry : mTxFifo) {
    SetFate(Entry, UartByteFate::Lost);
  }
  mTxFifo.clear();
}

// Bytes past the transcript's cap have no entry, so they leave no fate and are not in mSentBytes.
void Uart16550::SetFate(size_t Entry, UartByteFate Fate, uint64_t DoneNs) {
  if (Entry != kNoEntry) {
    mTranscript[Entry].Fate = Fate;
    mTranscript[Entry].DoneNs = DoneNs;
    mSentBytes += Fate == UartByteFate::Sent;
  }
}

// Each turn finishes the frame that is due and starts the next. Two bytes written at 0 ns at
// 115200 8N1 end at 86806 and 173612 ns; a call at 100000 ns finishes the first, starts the second
// and leaves LSR at 0x20.
void Uart16550::Sync() {
  uint64_t Now = mClock.NowNs();
  for (;;) {
    if (mShifting) {
      if (mShiftEndNs > Now) {
        break;
      }
      SetFate(mShiftEntry, mShiftUnderBreak ? UartByteFate::Masked : UartByteFate::Sent, mShiftEndNs);
      // A span counts a byte once it is out, as its fate says: one still
      // shifting at the end is in flight, not masked.
      if (mShiftUnderBreak && mShiftSpan != kNoEntry) {
        ++mBreakSpans[mShiftSpan].MaskedBytes;
      }
      mShiftSpan = kNoEntry;
      mShifting = false;
      mShiftUnderBreak = false;
      // The next frame follows from the end of this one, not from the time of the call, so how
      // often the state is settled does not alter the timing.
      mShiftFreeNs = mShiftEndNs;
    }
    // Stuck or unclocked, no new frame starts, but one already shifting was still finished above.
    if (mTxFifo.empty() || mDivisor == 0 || mStuck) {
      // An idle (or unclocked) transmitter starts the next byte from now on.
      mShiftFreeNs = std::max(mShiftFreeNs, Now);
      break;
    }
    size_t Entry = mTxFifo.front();
    mTxFifo.pop_front();
    uint64_t Start = mShiftFreeNs;
    if (Entry != kNoEntry) {
      // An idle transmitter counts as settled indefinitely, so mShiftFreeNs may lie well in the
      // past. The write time keeps the frame from starting before its byte existed.
      Start = std::max(Start, mTranscript[Entry].WrittenNs);
    }
    mShifting = true;
    mShiftEntry = Entry;
    Settings();
    mShiftEndNs = Start + mCharacterNs;
    // No register changed since the last settling, so the break now on
    // was on for the whole frame so far.
    if (BreakOn()) {
      MarkUnderBreak(Entry);
    }
  }
  // Nothing changes by itself before the frame being shifted ends.
  mSettledUntil = mShifting ? mShiftEndNs : UINT64_MAX;
  // Gives 0x60 when idle, 0x20 with only the shift register busy, and 0 while bytes wait or the
  // UART is stuck.
  mLsr = 0;
  if (!mStuck && mTxFifo.empty()) {
    mLsr = uint8_t(kLsrThre | (mShifting ? 0 : kLsrTemt));
  }
}

void Uart16550::SetLcr(uint8_t Lcr) {
  Sync();
  WriteLcr(Lcr);
  Unsettle();
}

void Uart16550::SetDivisor(uint16_t Divisor) {
  Sync();
  mDivisor = Divisor;
  Unsettle();
}

// Bytes queued while stuck state sets in stay in flight. On release, the sync before the change
// moves the free time up to now, so they start from the release and not retroactively.
void Uart16550::SetStuck(bool Stuck) {
  Sync();
  mStuck = Stuck;
  Unsettle();
}

const std::vector<UartByte> &Uart16550::Transcript() {
  Sync();
  return mTranscript;
}

// An in-flight byte is judged by the state at the time of the call, so turning break on takes
// queued bytes out of the text until it goes off again.
bool Uart16550::ReachesLine(const UartByte &Byte) const {
  if (Byte.Fate == UartByteFate::Sent) {
    return true;
  }
  return Byte.Fate == UartByteFate::InFlight && mDivisor != 0 && !mStuck && !Byte.UnderBreak && !BreakOn();
}

std::string Uart16550::TextFrom(size_t First) {
  Sync();
  std::string Out;
  for (size_t I = First; I < mTranscript.size(); ++I) {
    if (ReachesLine(mTranscript[I])) {
      Out.push_back(char(mTranscript[I].Value));
    }
  }
  return Out;
}

bool Uart16550::ShowsText() {
  Sync();
  // Sent is final, so one such byte settles the answer without a look at the queue.
  if (mSentBytes != 0) {
    return true;
  }
  // Only the bytes still in the transmitter can reach the line otherwise.
  auto Reaches = [this](size_t Entry) { return Entry != kNoEntry && ReachesLine(mTranscript[Entry]); };
  return (mShifting && Reaches(mShiftEntry)) || std::any_of(mTxFifo.begin(), mTxFifo.end(), Reaches);
}

std::vector<UartLineSettings> Uart16550::LineSettingsSeen() {
  Sync();
  std::vector<UartLineSettings> Seen;
  for (const UartByte &Byte : mTranscript) {
    // Bytes under break are let in even while still shifting, since their settings were used on
    // the line. The search keeps the order of first use.
    if ((ReachesLine(Byte) || Byte.UnderBreak) && std::find(Seen.begin(), Seen.end(), Byte.Settings) == Seen.end()) {
      Seen.push_back(Byte.Settings);
    }
  }
  return Seen;
}

std::vector<std::string> Uart16550::LineSettingsText() {
  std::vector<std::string> Out;
  for (const UartLineSettings &S : LineSettingsSeen()) {
    Out.push_back(S.ToString());
  }
  return Out;
}

size_t Uart16550::CountFate(UartByteFate Fate) {
  Sync();
  return size_t(std::count_if(mTranscript.begin(), mTranscript.end(), [Fate](const UartByte &B) { return B.Fate == Fate; }));
}

} // namespace emu
