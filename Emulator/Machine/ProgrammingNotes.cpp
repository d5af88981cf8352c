// The board's hardware against what the serial decode asks of it: a wrong
// value or a wrong order here shows in the report as a note, where it would
// otherwise be only a different line of the trace.
#include "Board.h"

namespace emu {

namespace {

// What the serial decode writes: the pair whole, each mirror under its mask.
constexpr uint32_t kDecodePair = 0x340B1010;
constexpr uint32_t kRangeMask = 0x1377;
constexpr uint32_t kRangeValue = 0x1010;
constexpr uint32_t kEnableMask = 0x000F;
constexpr uint32_t kEnableValue = 0x340B;

// The console reads each CMOS cell it uses once: the baud cell when it comes
// up, the message-level cells at its first message.
constexpr uint8_t kConsoleCells[] = {0x6F, 0x7A, 0x7B, 0x7C, 0x7D};

bool IsUartPort(uint16_t Port) {
  for (uint16_t Base : Board::kUartBases) {
    if (Port >= Base && Port < Base + Uart16550::kPortCount) {
      return true;
    }
  }
  return false;
}

} // namespace

std::vector<std::string> Board::ProgrammingNotes() const {
  std::vector<std::string> Lines;
  const bool Decoded = mLpcBridge.DecodePairWrites() != 0;
  if (Decoded && mLpcBridge.DecodePair() != kDecodePair) {
    Lines.push_back(FormatNote("%s: the decode pair holds 0x%08X; the serial decode writes 0x%08X", mLpcBridge.Name().c_str(),
                               mLpcBridge.DecodePair(), kDecodePair));
  }
  if (mLpcBridge.DecodePairReads() != 0) {
    Lines.push_back(mLpcBridge.Name() + ": the decode pair was read " + CountOf(mLpcBridge.DecodePairReads(), "time", "times") +
                    "; the serial decode writes it whole without reading it");
  }
  if (Decoded && mWindowMapped) {
    struct Mirror {
      const char *Name;
      uint32_t Initial;
      uint32_t Now;
      uint32_t Mask;
      uint32_t Value;
    } Mirrors[] = {
        {"decode-range", mConfig.RangeMirror, mWindow->RangeMirror(), kRangeMask, kRangeValue},
        {"decode-enable", mConfig.EnableMirror, mWindow->EnableMirror(), kEnableMask, kEnableValue},
    };
    for (const Mirror &M : Mirrors) {
      uint32_t Want = (M.Initial & ~M.Mask) | (M.Value & M.Mask);
      if (M.Now != Want) {
        Lines.push_back(FormatNote("%s: the %s mirror holds 0x%08X; from 0x%08X the serial decode makes it 0x%08X (0x%04X under mask 0x%04X)",
                                   mWindow->Name().c_str(), M.Name, M.Now, M.Initial, Want, M.Value, M.Mask));
      }
    }
  }
  if (mSuperIoPorts && mSuperIoPorts->ReachedBeforeDecode()) {
    Lines.push_back(mSuperIo->Name() + ": reached before the decode pair was written; the serial decode opens the decode first");
  }
  for (const IoBus::Unclaimed &U : mBus.UnclaimedWrites()) {
    // An absent UART's ports are unclaimed by design, and its route reports them.
    if (!IsUartPort(U.Port)) {
      Lines.push_back(FormatNote("bus: port 0x%04X: %s reached no device, the first 0x%02X", unsigned(U.Port),
                                 CountOf(U.Count, "write", "writes").c_str(), unsigned(U.First)));
    }
  }
  for (uint8_t Cell : kConsoleCells) {
    if (mCmos.Reads(Cell) > 1) {
      Lines.push_back(FormatNote("%s: cell 0x%02X was read %u times; the console reads it once", mCmos.Name().c_str(), unsigned(Cell),
                                 mCmos.Reads(Cell)));
    }
  }
  return Lines;
}

} // namespace emu
