// A 16550 UART as the firmware sees it through eight I/O ports: divisor
// latch, line control, FIFO control, line status, and the transmitter with
// its timing computed from the virtual clock. Configured FIFO-less it is a
// 16450 (FCR ignored, IIR bits 7:6 always 00, a one-byte holding register).
// Configured with unusable FIFOs, IIR bits 7:6 read 10 while the FIFOs are
// on, as on early parts whose FIFOs cannot be trusted; the transmitter still
// works as a 16-byte FIFO.
//
// Break (LCR bit 6) holds the line at spacing. As on the data sheet it acts
// on the serial output only: the transmitter goes on shifting bytes and LSR
// reports as usual, but a byte whose frame overlaps a break never reaches
// the line (its fate is "masked by break"). Each break is kept as a span.
//
// Not modelled: the receiver (RBR reads 0, LSR bit 0 stays clear),
// interrupts (IER is stored, IIR always reports none pending), modem lines
// and loopback (MCR is stored, MSR reads 0), the receive trigger level and
// DMA mode bits of FCR.
//
// Registers (offset from the base; DLAB is LCR bit 7):
//   0  RBR (read) / THR (write)      DLL when DLAB = 1
//   1  IER                           DLM when DLAB = 1
//   2  IIR (read) / FCR (write)
//   3  LCR
//   4  MCR
//   5  LSR   bit 5 THRE: transmit FIFO / holding register empty
//            bit 6 TEMT: THRE and the shift register empty
//   6  MSR
//   7  SCR
//
// Transmit timing: one character takes (start + data + parity + stop bits)
// x divisor x 16 / 1.8432 MHz, rounded up to a whole nanosecond. A divisor
// of 0 stops the baud clock: nothing is transmitted and LSR never empties.
// The state is brought up to the clock's time lazily: an access settles it
// only once the clock has passed the next change the transmitter has due
// (the end of the frame being shifted), so polling LSR meanwhile is a
// comparison against the virtual clock and a stored status.
#pragma once

#include "ByteIoDevice.h"
#include "Bus/VirtualClock.h"
#include "DeviceNotes.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace emu {

enum class UartRegister : uint8_t { Rbr, Thr, Dll, Dlm, Ier, Iir, Fcr, Lcr, Mcr, Lsr, Msr, Scr, Count };

const char *UartRegisterName(UartRegister Register);

enum class UartPresence : uint8_t {
  Present,
  Absent, // no part: its ports read UartConfig::AbsentReads
  Stuck,  // LSR bits 5 and 6 read clear forever; written bytes never leave
};

struct UartConfig {
  UartPresence Presence = UartPresence::Present;
  bool HasFifo = true; // false: a 16450
  uint8_t InitialLcr = 0x00;
  uint16_t InitialDivisor = 0; // undefined at power-on on real parts
  bool FifoEnabled = false;    // FCR bit 0 at reset (ignored without FIFOs)
  bool FifoUsable = true;      // false: IIR bits 7:6 read 10 while the FIFOs are on
  // What each port of an absent part reads where a cycle reaches the bus:
  // 0xFF pulled up, 0x00 floating low.
  uint8_t AbsentReads = 0xFF;
};

// The framing and speed in force, decoded from LCR and the divisor latch.
struct UartLineSettings {
  uint16_t Divisor = 0;
  uint8_t DataBits = 5;
  char Parity = 'N';        // N, O, E, M (mark) or S (space)
  uint8_t StopHalfBits = 2; // 2 = 1 stop bit, 3 = 1.5, 4 = 2
  bool Break = false;       // LCR bit 6: the line held at spacing

  static UartLineSettings From(uint8_t Lcr, uint16_t Divisor);
  // 1843200 / (16 x divisor), rounded down; 0 when the divisor is 0.
  uint32_t Baud() const;
  // Start, data, parity and stop bits, in half bits.
  uint32_t FrameHalfBits() const;
  // "115200 8N1", "9600 7E2", "no clock 8N1", "115200 8N1 break".
  std::string ToString() const;
  bool operator==(const UartLineSettings &) const = default;
};

enum class UartByteFate : uint8_t {
  InFlight, // in the FIFO / holding register or being shifted out
  Sent,     // its stop bit is on the line
  Lost,     // removed from the transmit FIFO by an FCR clear or mode change
  Dropped,  // written into a full FIFO, or overwritten in the holding register
  NotSent,  // written to a stuck UART
  Masked,   // shifted out while break held the line: no character on it
};

const char *UartByteFateName(UartByteFate Fate);

struct UartByte {
  uint8_t Value;
  uint64_t WrittenNs;
  UartLineSettings Settings; // in force when the byte was written
  UartByteFate Fate;
  uint64_t DoneNs;         // end of the stop bit, once sent
  bool UnderBreak = false; // break overlapped its frame
};

// A break on the line, from OnNs until OffNs (none while still on).
struct UartBreakSpan {
  uint64_t OnNs = 0;
  std::optional<uint64_t> OffNs;
  size_t MaskedBytes = 0; // bytes shifted out during it (fate Masked)
};

class Uart16550 : public ByteIoDevice {
public:
  static constexpr uint32_t kInputClockHz = 1843200;
  static constexpr size_t kFifoDepth = 16;
  static constexpr size_t kTranscriptCap = 1u << 20;
  static constexpr size_t kTranscriptReserve = 1u << 14;
  static constexpr size_t kBreakSpanCap = 256;
  static constexpr uint16_t kPortCount = 8;

  Uart16550(std::string Name, uint16_t Base, const UartConfig &Config, VirtualClock &Clock);

  std::string Name() const override { return mName; }
  // On the port path's convention (see IoDevice.h): LSR reads and THR
  // writes have handlers of their own, every other access goes the general
  // way.
  PortHandler Handler(uint16_t Offset) override;

  // Power-on state; the transcript, counts and notes start empty.
  void Reset();

  static uint64_t CharacterTimeNs(const UartLineSettings &Settings);

  // Back door. Base is the UART's own, which names it; IoBase the base it
  // decodes now, where the board's routing placed it (its logical device's).
  uint16_t Base() const { return mBase; }
  uint16_t IoBase() const { return mIoBase; }
  void SetIoBase(uint16_t Base) { mIoBase = Base; }
  const UartConfig &Config() const { return mConfig; }
  uint8_t Lcr() const { return mLcr; }
  uint8_t Ier() const { return mIer; }
  uint8_t Mcr() const { return mMcr; }
  uint8_t Scr() const { return mScr; }
  uint8_t LastFcr() const { return mFcr; }
  uint16_t Divisor() const { return mDivisor; }
  bool FifosEnabled() const { return mFifoEnabled; }
  // FCR bit 0 was set at some time since power-on (or at power-on).
  bool FifosWereOn() const { return mFifosWereOn; }
  // No write reached the divisor latch, and LCR's word format is as at
  // power-on: whatever the module did, the line settings are the part's own.
  bool KeptPowerOnSettings() const;
  bool BreakOn() const { return (mLcr & kLcrBreak) != 0; }
  UartLineSettings LineSettings() const { return UartLineSettings::From(mLcr, mDivisor); }
  // What a read of IIR / LSR would return now, without counting as a read.
  uint8_t PeekIir() const;
  uint8_t PeekLsr();
  void SetLcr(uint8_t Lcr);
  void SetDivisor(uint16_t Divisor);
  // Turns a working UART stuck (or back) at run time.
  void SetStuck(bool Stuck);
  bool Stuck() const { return mStuck; }

  unsigned Reads(UartRegister Register) const { return mReads[size_t(Register)]; }
  unsigned Writes(UartRegister Register) const { return mWrites[size_t(Register)]; }
  void ClearCounts();

  // Every byte written to THR, in order, with its fate as of the clock's time.
  const std::vector<UartByte> &Transcript();
  // Bytes written beyond the transcript's cap.
  uint64_t TranscriptOverflow() const { return mTranscriptOverflow; }
  // Entries in the transcript: a mark to read an event's text from.
  size_t TranscriptSize() const { return mTranscript.size(); }
  // The bytes that reach the line: sent, or in flight while the baud clock
  // runs and no break holds the line; TextFrom only those from entry First on.
  std::string Text() { return TextFrom(0); }
  std::string TextFrom(size_t First);
  // Text() is not empty, found without reading the transcript.
  bool ShowsText();
  // Distinct line settings of those bytes and of the bytes masked by break,
  // in order of first use.
  std::vector<UartLineSettings> LineSettingsSeen();
  std::vector<std::string> LineSettingsText();
  size_t CountFate(UartByteFate Fate);
  // Breaks in order; beyond the cap only counted.
  const std::vector<UartBreakSpan> &BreakSpans() const { return mBreakSpans; }
  uint64_t BreakSpansNotKept() const { return mBreakSpansNotKept; }

  const DeviceNotes &Notes() const { return mNotes; }
  DeviceNotes &Notes() { return mNotes; }

private:
  static constexpr size_t kNoEntry = ~size_t(0);
  static constexpr uint8_t kLcrBreak = 0x40;

  static uint32_t ZULD_PORT_ABI ReadLsr(void *Context, uint16_t Port, uint8_t Width);
  static uint32_t ZULD_PORT_ABI ReadOther(void *Context, uint16_t Port, uint8_t Width);
  static void ZULD_PORT_ABI WriteThrPort(void *Context, uint16_t Port, uint8_t Width, uint32_t Value);
  static void ZULD_PORT_ABI WriteOther(void *Context, uint16_t Port, uint8_t Width, uint32_t Value);
  ZULD_PORT_ABI void Settle();
  uint16_t FirstPort() const override { return mIoBase; }
  uint16_t DecodedPorts() const override { return kPortCount; }
  uint8_t ReadByte(uint8_t Offset) override;
  void WriteByte(uint8_t Offset, uint8_t Value) override;
  DeviceNotes &AccessNotes() override { return mNotes; }
  void WriteThr(uint8_t Value);
  void WriteFcr(uint8_t Value);
  // LCR, with the break turned on or off as bit 6 says.
  void WriteLcr(uint8_t Value);
  void MarkUnderBreak(size_t Entry);
  void ClearTransmitFifo(const char *Why);
  // Brings the transmitter up to the clock's time, and works out LSR and
  // when it next changes by itself.
  void Sync();
  // After a register write: the next access settles the transmitter again,
  // and the line settings are decoded again.
  void Unsettle() {
    mSettledUntil = 0;
    mSettingsKnown = false;
  }
  // LineSettings and the time of one character at them, decoded once per
  // change of LCR or the divisor.
  const UartLineSettings &Settings();
  void SetFate(size_t Entry, UartByteFate Fate, uint64_t DoneNs = 0);
  size_t FifoCapacity() const { return mFifoEnabled ? kFifoDepth : 1; }
  bool ReachesLine(const UartByte &Byte) const;

  std::string mName;
  uint16_t mBase;
  uint16_t mIoBase;
  UartConfig mConfig;
  VirtualClock &mClock;

  uint8_t mLcr = 0;
  uint8_t mIer = 0;
  uint8_t mMcr = 0;
  uint8_t mScr = 0;
  uint8_t mFcr = 0;
  uint16_t mDivisor = 0;
  bool mFifoEnabled = false;
  bool mFifosWereOn = false;
  bool mStuck = false;

  // Transmitter: the FIFO (or holding register) and the shift register.
  std::deque<size_t> mTxFifo; // transcript entries
  bool mShifting = false;
  size_t mShiftEntry = kNoEntry;
  uint64_t mShiftEndNs = 0;
  uint64_t mShiftFreeNs = 0;
  uint64_t mSettledUntil = 0; // the state holds until the clock reaches this
  uint8_t mLsr = 0;           // LSR as of the last settling
  bool mSettingsKnown = false;
  UartLineSettings mSettings;
  uint64_t mCharacterNs = 0;

  std::vector<UartByte> mTranscript;
  uint64_t mTranscriptOverflow = 0;
  size_t mSentBytes = 0; // transcript entries whose fate is Sent, which is final
  std::vector<UartBreakSpan> mBreakSpans;
  uint64_t mBreakSpansNotKept = 0;
  bool mOpenSpanKept = false;    // the break now on is the last kept span
  bool mShiftUnderBreak = false; // break overlapped the byte now shifting
  size_t mShiftSpan = kNoEntry;  // the kept span it counts in
  std::array<unsigned, size_t(UartRegister::Count)> mReads{};
  std::array<unsigned, size_t(UartRegister::Count)> mWrites{};
  DeviceNotes mNotes;
};

} // namespace emu
