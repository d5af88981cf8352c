#include "Board.h"

#include <cstdio>

namespace emu {

// Only bits 2:1 count, so the index stays within 0-3 for any byte. A cell of 0x05 gives (0x05 &
// 0x06) >> 1 = 2, hence 19200 baud.
uint32_t Board::BaudForCell(uint8_t Cell) {
  static constexpr uint32_t kBauds[4] = {115200, 57600, 19200, 9600};
  return kBauds[(Cell & 0x06) >> 1];
}

// The order of the steps matters: the Super I/O comes first because each route takes a raw pointer
// to it (null when the chip is absent), and the routing comes last because it needs both routes.
Board::Board(const BoardConfig &Config, VirtualClock &Clock, IoBus &Bus, const MmioAttacher &AttachMmio)
    : mConfig(Config), mCmos(Config.CmosUpperBank, Config.NmiMasked), mHostBridge(Config.FifoSelector), mLpcBridge(Config.DecodePair), mBus(Bus) {
  if (Config.SuperIoPresent) {
    mSuperIo = std::make_unique<SuperIo>(Config.SuperIoChipId, Config.SuperIoActivate, Config.SuperIoIoBase, Config.SuperIoConfigMode);
  }
  static constexpr const char *kUartNames[2] = {"uart-3f8", "uart-2f8"};
  // Both UARTs and routes are made even for a part configured absent, which lets the accessors,
  // Report and NoteLines dereference them without a null check.
  for (size_t I = 0; I < 2; ++I) {
    mUarts[I] = std::make_unique<Uart16550>(kUartNames[I], kUartBases[I], Config.Uarts[I], Clock);
    mRoutes[I] = std::make_unique<SerialRoute>(*mUarts[I], kUartLogicalDevices[I], mLpcBridge, mSuperIo.get(), Clock);
  }

  for (size_t I = 0; I < Config.CmosCells.size(); ++I) {
    mCmos.SetCell(uint8_t(I), Config.CmosCells[I]);
  }
  AttachIo(RtcCmos::kBase, mCmos.PortCount(), mCmos);

  mPci.AttachFunction(0, 0, 0, mHostBridge);
  mPci.AttachFunction(0, 31, 0, mLpcBridge);
  // The window object exists whether or not it gets mapped, and NoteLines relies on that;
  // mWindowMapped tells the two cases apart.
  mWindow = std::make_unique<RegisterWindow>(Config.RangeMirror, Config.EnableMirror);
  if (Config.WindowFunctionPresent) {
    mWindowFunction = std::make_unique<PciWindowFunction>(Config.WindowBaseRegister);
    mPci.AttachFunction(0, 31, 1, *mWindowFunction);
    // The base is read once, here. The board does not move the mapping if the register is written
    // later.
    mWindowBase = mWindowFunction->WindowBase();
    // An empty attacher tests false; calling it would throw std::bad_function_call.
    if (mWindowBase != 0 && AttachMmio) {
      AttachMmio(mWindowBase, RegisterWindow::kSize, *mWindow);
      mWindowMapped = true;
    }
  }
  AttachIo(PciConfigMechanism1::kAddressPort, PciConfigMechanism1::kPortCount, mPci);

  if (mSuperIo) {
    mSuperIoPorts = std::make_unique<SuperIoPorts>(*mSuperIo, mLpcBridge);
    // The wrapper is attached in place of the chip, so that the first access can be checked
    // against the decode pair's write count.
    AttachIo(SuperIo::kIndexPort, SuperIo::kPortCount, *mSuperIoPorts);
  }

  mRouting = std::make_unique<SerialRouting>(mBus, std::array<SerialRoute *, 2>{mRoutes[0].get(), mRoutes[1].get()});
  // The callbacks capture this, which holds because the board cannot be copied and owns the
  // devices that keep them.
  mLpcBridge.OnDecodeChange([this] { mRouting->Update(); });
  if (mSuperIo) {
    mSuperIo->OnDecodeChange([this] { mRouting->Update(); });
  }
  // The callbacks report only changes, so the state the devices start in needs this first call.
  mRouting->Update();
}

void Board::AttachIo(uint16_t First, uint16_t Count, IoDevice &Device) {
  // A refused range becomes a note and construction goes on without the device on those ports.
  if (!mBus.Attach(First, Count, Device)) {
    mNotes.Add(
        FormatNote("%s: ports 0x%04x-0x%04x already claimed; not attached", Device.Name().c_str(), First, unsigned(First + Count - 1)));
  }
}

BoardReport Board::Report() {
  BoardReport R;
  R.BaudCell = mCmos.Cell(kBaudCell);
  R.CmosBaud = BaudForCell(R.BaudCell);
  for (size_t I = 0; I < 2; ++I) {
    Uart16550 &U = *mUarts[I];
    UartReport &Out = R.Uarts[I];
    Out.Base = U.Base();
    Out.Attached = U.Config().Presence != UartPresence::Absent;
    Out.Stuck = U.Stuck();
    Out.Text = U.Text();
    Out.LineSettings = U.LineSettingsText();
    Out.Current = U.LineSettings().ToString();
    Out.LostBytes = U.CountFate(UartByteFate::Lost);
    Out.DroppedBytes = U.CountFate(UartByteFate::Dropped);
    Out.NotSentBytes = U.CountFate(UartByteFate::NotSent);
    Out.MaskedBytes = U.CountFate(UartByteFate::Masked);
    Out.TranscriptOverflow = U.TranscriptOverflow();
    Out.Routing = mRoutes[I]->Lines();
    Out.KeptPowerOn = U.KeptPowerOnSettings();
    // Only a part whose FIFOs were on ever showed those bits.
    if (U.Config().Presence != UartPresence::Absent && U.Config().HasFifo && !U.Config().FifoUsable && U.FifosWereOn()) {
      Out.Part.push_back("its IIR bits 7:6 read 10 while the FIFOs are on: FIFOs enabled, marked unusable");
    }
    // Bytes still in flight are mentioned only for a break that never ended.
    size_t Queued = U.CountFate(UartByteFate::InFlight);
    const std::vector<UartBreakSpan> &Spans = U.BreakSpans();
    for (size_t S = 0; S < Spans.size() && S < kBreakLinesShown; ++S) {
      const UartBreakSpan &B = Spans[S];
      // OffNs is empty while the break is still on. Times are kept in nanoseconds, so 1500 prints
      // as 1.500 us.
      std::string Until = B.OffNs ? FormatNote("to %.3f us", *B.OffNs / 1000.0) : std::string("to the end");
      std::string Line = FormatNote("line held at break (LCR bit 6) from %.3f us %s: ", B.OnNs / 1000.0, Until.c_str()) +
                         (B.MaskedBytes == 0
                              ? std::string("no byte was shifted out meanwhile")
                              : "the " + CountOf(B.MaskedBytes, "byte", "bytes") + " shifted out meanwhile never reached the line");
      // Bytes still in the transmitter when the run ended, behind a break
      // that was still on: none of them had reached the line either.
      if (!B.OffNs && Queued != 0) {
        Line += "; " + CountOf(Queued, "more byte was", "more bytes were") + " still in the transmitter at the end";
      }
      Out.Breaks.push_back(Line);
    }
    // Counts spans the UART did not keep plus kept ones beyond the display limit: 10 kept and 3
    // not kept give 3 + (10 - 8) = 5.
    uint64_t More = U.BreakSpansNotKept() + (Spans.size() > kBreakLinesShown ? Spans.size() - kBreakLinesShown : 0);
    if (More != 0) {
      Out.Breaks.push_back("and " + CountOf(More, "more break", "more breaks"));
    }
    if (Out.Attached) {
      // One differing baud is enough, whether programmed now or used for bytes sent earlier. An
      // absent UART keeps the default, false.
      Out.BaudMismatch = U.LineSettings().Baud() != R.CmosBaud;
      for (const UartLineSettings &S : U.LineSettingsSeen()) {
        Out.BaudMismatch = Out.BaudMismatch || S.Baud() != R.CmosBaud;
      }
    }
  }
  R.TranscriptsDiffer = R.Uarts[0].Text != R.Uarts[1].Text;
  return R;
}

std::string BoardReport::Format() const {
  std::string Out;
  // The buffer is reused for each formatted piece; snprintf cuts longer text at 159 characters.
  // Transcripts and fate lines bypass it and keep their full length.
  char Line[160];
  std::snprintf(Line, sizeof Line, "CMOS 0x6F = 0x%02x asks for %u baud\n", BaudCell, CmosBaud);
  Out += Line;
  for (const UartReport &U : Uarts) {
    std::snprintf(Line, sizeof Line, "UART 0x%03x: %s, %s %s%s\n", U.Base, !U.Attached ? "absent" : (U.Stuck ? "stuck" : "present"),
                  U.KeptPowerOn ? "kept its power-on settings" : "programmed", U.Current.c_str(),
                  U.BaudMismatch ? " (baud differs from CMOS)" : "");
    Out += Line;
    Out += "  line settings seen:";
    if (U.LineSettings.empty()) {
      Out += " none";
    }
    for (const std::string &S : U.LineSettings) {
      Out += " " + S;
    }
    Out += "\n";
    if (U.LostBytes != 0 || U.DroppedBytes != 0 || U.NotSentBytes != 0) {
      std::snprintf(Line, sizeof Line, "  bytes lost %zu, dropped %zu, not sent %zu\n", U.LostBytes, U.DroppedBytes, U.NotSentBytes);
      Out += Line;
    }
    for (const std::string &Fate : UartFateLines(U)) {
      Out += "  " + Fate + "\n";
    }
    Out += "  | ";
    // Each newline opens a new prefixed row and carriage returns vanish, so "A\r\nB" prints as two
    // rows. Other bytes outside 0x20-0x7E are shown as hex escapes.
    for (char C : U.Text) {
      if (C == '\n') {
        Out += "\n  | ";
      } else if (C == '\r') {
        continue;
      } else if (static_cast<unsigned char>(C) < 0x20 || static_cast<unsigned char>(C) >= 0x7F) {
        // Without the cast, a negative char would be sign-extended and 0xE9 would print as
        // ffffffe9.
        std::snprintf(Line, sizeof Line, "\\x%02x", static_cast<unsigned char>(C));
        Out += Line;
      } else {
        Out += C;
      }
    }
    Out += "\n";
  }
  Out += TranscriptsDiffer ? "the two UARTs' transcripts differ\n" : "the two UARTs' transcripts are identical\n";
  return Out;
}

std::vector<std::string> UartFateLines(const UartReport &U) {
  std::vector<std::string> Lines = U.Part;
  Lines.insert(Lines.end(), U.Breaks.begin(), U.Breaks.end());
  Lines.insert(Lines.end(), U.Routing.begin(), U.Routing.end());
  if (U.TranscriptOverflow != 0) {
    Lines.push_back(CountOf(U.TranscriptOverflow, "more byte was", "more bytes were") +
                    FormatNote(" written than the transcript keeps (%zu); their fate is not shown", Uart16550::kTranscriptCap));
  }
  return Lines;
}

std::vector<std::string> Board::NoteLines() const {
  std::vector<std::string> Lines;
  // Ruled: the prefix of notes that the rules report instead.
  auto Add = [&Lines](const std::string &Device, const DeviceNotes &Notes, const char *Ruled = nullptr) {
    for (const std::string &Note : Notes.All()) {
      if (Ruled == nullptr || Note.rfind(Ruled, 0) != 0) {
        Lines.push_back(Device + ": " + Note);
      }
    }
    if (Notes.Count() > Notes.All().size()) {
      Lines.push_back(Device + ": " + CountOf(Notes.Count() - Notes.All().size(), "more note", "more notes") +
                      FormatNote(" not kept (a device keeps %zu)", DeviceNotes::kCap));
    }
  };
  for (const auto &U : mUarts) {
    Add(U->Name(), U->Notes(), "overrun:");
  }
  Add(mCmos.Name(), mCmos.Notes());
  Add(mPci.Name(), mPci.Notes());
  Add(mHostBridge.Name(), mHostBridge.Notes());
  Add(mLpcBridge.Name(), mLpcBridge.Notes());
  if (mWindowFunction) {
    Add(mWindowFunction->Name(), mWindowFunction->Notes());
  }
  Add(mWindow->Name(), mWindow->Notes());
  if (mSuperIo) {
    Add(mSuperIo->Name(), mSuperIo->Notes());
  }
  Add("board", mNotes);
  if (mSuperIo && mSuperIo->IgnoredAccesses() != 0) {
    Lines.push_back(mSuperIo->Name() + ": " + CountOf(mSuperIo->IgnoredAccesses(), "access", "accesses") +
                    " to ports 0x4E/0x4F found the chip outside its configuration mode and went unanswered (writes ignored, reads 0xFF)" +
                    (mSuperIo->Entries() != 0 ? "; the entry key was written " + CountOf(mSuperIo->Entries(), "time", "times")
                                               : std::string("; no entry key (0x87 0x87 to 0x4E) was written")));
  }
  if (mCmos.NmiMasked() && mCmos.IndexWrites() == 0) {
    Lines.push_back(mCmos.Name() + ": NMI left disabled: masked at power-on (port 0x70 bit 7), and port 0x70 was never written");
  }
  if (mCmos.Unmasked()) {
    Lines.push_back(FormatNote("%s: NMI, masked at power-on, enabled by the write of 0x%02X to port 0x70 (bit 7 clear)%s", mCmos.Name().c_str(),
                               unsigned(mCmos.UnmaskedBy()), mCmos.NmiMasked() ? ", and masked again later" : ""));
  }
  for (std::string &Line : ProgrammingNotes()) {
    Lines.push_back(std::move(Line));
  }
  return Lines;
}

} // namespace emu
