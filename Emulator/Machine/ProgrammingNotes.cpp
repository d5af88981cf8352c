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

std::vector<ProgrammingDeparture> Board::Programming() const {
  std::vector<ProgrammingDeparture> Out;
  struct Adder {
    std::vector<ProgrammingDeparture> &Out;
    const char *Rule;
    void Add(std::string Text) { Out.push_back(ProgrammingDeparture{Rule, std::move(Text)}); }
  };
  Adder Decode{Out, "decode"};
  Adder SuperIoRule{Out, "superio"};
  Adder BoardOnly{Out, ""};
  Adder LevelReads{Out, "level-reads"};
  const bool Decoded = mLpcBridge.DecodePairWrites() != 0;
  if (!Decoded) {
    Decode.Add(mLpcBridge.Name() + FormatNote(": the decode pair was never written; the serial decode writes 0x%08X", kDecodePair));
  }
  if (Decoded && mLpcBridge.DecodePair() != kDecodePair) {
    Decode.Add(FormatNote("%s: the decode pair holds 0x%08X; the serial decode writes 0x%08X", mLpcBridge.Name().c_str(),
                               mLpcBridge.DecodePair(), kDecodePair));
  }
  if (mLpcBridge.DecodePairReads() != 0) {
    Decode.Add(mLpcBridge.Name() + ": the decode pair was read " + CountOf(mLpcBridge.DecodePairReads(), "time", "times") +
                    "; the serial decode writes it whole without reading it");
  }
  if (Decoded && mWindowMapped) {
    struct Mirror {
      const char *Name;
      uint64_t Offset;
      uint32_t Initial;
      uint32_t Now;
      uint32_t Mask;
      uint32_t Value;
    } Mirrors[] = {
        {"decode-range", RegisterWindow::kRangeMirrorOffset, mConfig.RangeMirror, mWindow->RangeMirror(), kRangeMask, kRangeValue},
        {"decode-enable", RegisterWindow::kEnableMirrorOffset, mConfig.EnableMirror, mWindow->EnableMirror(), kEnableMask, kEnableValue},
    };
    for (const Mirror &M : Mirrors) {
      // The decode's address is a 32-bit sum: a mirror the window places past
      // 4 GiB is never reached, by the board's doing.
      if (mWindowBase + M.Offset + 4 > (uint64_t(1) << 32)) {
        BoardOnly.Add(FormatNote("%s: the %s mirror lies at 0x%llX, past 4 GiB; the serial decode's 32-bit sum wraps to 0x%08X",
                                 mWindow->Name().c_str(), M.Name, static_cast<unsigned long long>(mWindowBase + M.Offset),
                                 unsigned(uint32_t(mWindowBase + M.Offset))));
        continue;
      }
      uint32_t Want = (M.Initial & ~M.Mask) | (M.Value & M.Mask);
      if (M.Now != Want) {
        Decode.Add(FormatNote("%s: the %s mirror holds 0x%08X; from 0x%08X the serial decode makes it 0x%08X (0x%04X under mask 0x%04X)",
                                   mWindow->Name().c_str(), M.Name, M.Now, M.Initial, Want, M.Value, M.Mask));
      }
    }
  }
  if (mSuperIoPorts && mSuperIoPorts->ReachedBeforeDecode()) {
    SuperIoRule.Add(mSuperIo->Name() + ": reached before the decode pair was written; the serial decode opens the decode first");
  }
  for (const IoBus::Unclaimed &U : mBus.UnclaimedWrites()) {
    // An absent UART's ports are unclaimed by design, and its route reports them.
    if (!IsUartPort(U.Port)) {
      BoardOnly.Add(FormatNote("bus: port 0x%04X: %s reached no device, the first 0x%02X", unsigned(U.Port),
                                 CountOf(U.Count, "write", "writes").c_str(), unsigned(U.First)));
    }
  }
  // The console writes the plain index, bit 7 clear, and never reads it.
  Adder Cmos{Out, "cmos"};
  if (mCmos.IndexReads() != 0) {
    Cmos.Add(mCmos.Name() + ": port 0x70 was read " + CountOf(mCmos.IndexReads(), "time", "times") +
             "; its index register is write-only, so each read returned the open bus 0xFF");
  }
  if (mCmos.NmiMasked() && mCmos.IndexWrites() != 0) {
    Cmos.Add(FormatNote("%s: NMI left disabled: the last byte written to port 0x70 was 0x%02X, with bit 7 set", mCmos.Name().c_str(),
                        unsigned(mCmos.IndexByte())));
  }
  for (uint8_t Cell : kConsoleCells) {
    if (mCmos.Reads(Cell) > 1) {
      LevelReads.Add(FormatNote("%s: cell 0x%02X was read %u times; the console reads it once", mCmos.Name().c_str(), unsigned(Cell),
                                 mCmos.Reads(Cell)));
    }
  }
  SuperIoDepartures(Out);
  UartDepartures(Out);
  return Out;
}

void Board::SuperIoDepartures(std::vector<ProgrammingDeparture> &Out) const {
  if (!mSuperIo) {
    return;
  }
  auto Add = [&Out](std::string Text) { Out.push_back(ProgrammingDeparture{"superio", std::move(Text)}); };
  if (mSuperIo->Entries() != 0) {
    Add(mSuperIo->Name() + ": the entry key was written " + CountOf(mSuperIo->Entries(), "time", "times") +
        "; the serial decode writes no configuration key");
  }
  // What the hook writes through the data port: both selects with their
  // activate reads, then the whole table unless a serial device was active.
  // Outside configuration mode the chip hears none of it.
  if (!mSuperIo->StartedInConfigMode() && mSuperIo->Entries() == 0) {
    return;
  }
  std::vector<std::pair<uint8_t, uint8_t>> Want = {{0x07, 0x03}, {0x07, 0x02}};
  if (mConfig.SuperIoActivate[3] != 0x01 && mConfig.SuperIoActivate[2] != 0x01) {
    const uint8_t Table[][2] = {{0x07, 0x03}, {0x60, 0x03}, {0x61, 0xF8}, {0x70, 0x04}, {0x30, 0x01},
                                {0x07, 0x02}, {0x60, 0x02}, {0x61, 0xF8}, {0x70, 0x03}, {0x30, 0x01}};
    for (const auto &P : Table) {
      Want.push_back({P[0], P[1]});
    }
  }
  const std::vector<SuperIoWrite> &Seen = mSuperIo->Writes();
  for (size_t I = 0; I < Want.size() || I < Seen.size(); ++I) {
    if (I < Want.size() && I < Seen.size() && Seen[I].Register == Want[I].first && Seen[I].Value == Want[I].second) {
      continue;
    }
    std::string Expected = I < Want.size() ? FormatNote("register 0x%02X <- 0x%02X", Want[I].first, Want[I].second) : "nothing more";
    std::string Saw = I < Seen.size() ? FormatNote("register 0x%02X <- 0x%02X", Seen[I].Register, Seen[I].Value) : "nothing more";
    Add(FormatNote("%s: data-port write %zu: expected %s, saw %s", mSuperIo->Name().c_str(), I + 1, Expected.c_str(), Saw.c_str()));
    break;
  }
}

void Board::UartDepartures(std::vector<ProgrammingDeparture> &Out) const {
  const uint32_t Baud = BaudForCell(mConfig.CmosCells[kBaudCell]);
  for (const auto &U : mUarts) {
    if (mConfig.Uarts[U->Base() == kUartBases[0] ? 0 : 1].Presence != UartPresence::Present) {
      continue;
    }
    // The console waits for an empty transmitter, then sends a burst of 16:
    // a working FIFO takes it whole, a bare holding register only a byte or
    // two. So a full FIFO is the console's doing, a full holding register the
    // board's (no FIFO, or FIFOs off as the part powered on).
    size_t FifoFull = 0;
    size_t HoldingFull = 0;
    for (const std::string &Note : U->Notes().All()) {
      if (Note.rfind("overrun:", 0) == 0) {
        ++(Note.find("holding register") != std::string::npos ? HoldingFull : FifoFull);
      }
    }
    if (FifoFull != 0) {
      Out.push_back(ProgrammingDeparture{"console", U->Name() + ": " + CountOf(FifoFull, "byte", "bytes") +
                                                        " written over a full transmitter; the console waits for an empty one before each burst"});
    }
    if (HoldingFull != 0) {
      Out.push_back(ProgrammingDeparture{"", U->Name() + ": " + CountOf(HoldingFull, "byte", "bytes") +
                                                 " overwritten in the holding register: without a FIFO working, a burst of 16 overruns it"});
    }
    for (const UartLineSettings &S : U->LineSettingsSeen()) {
      if (S.Baud() != Baud) {
        Out.push_back(ProgrammingDeparture{"console", U->Name() + ": bytes went out at " + S.ToString() + "; CMOS asks for " +
                                                          std::to_string(Baud) + " baud"});
        break;
      }
    }
  }
}

std::vector<ProgrammingDeparture> Board::ProgrammingDepartures() const {
  std::vector<ProgrammingDeparture> Out;
  for (ProgrammingDeparture &D : Programming()) {
    if (!D.Rule.empty()) {
      Out.push_back(std::move(D));
    }
  }
  return Out;
}

std::vector<std::string> Board::ProgrammingNotes() const {
  std::vector<std::string> Lines;
  for (ProgrammingDeparture &D : Programming()) {
    if (D.Rule.empty()) {
      Lines.push_back(std::move(D.Text));
    }
  }
  return Lines;
}

} // namespace emu
