#include "Board.h"

#include <cstdio>

namespace emu {

uint32_t Board::BaudForCell(uint8_t Cell) {
  static constexpr uint32_t kBauds[4] = {115200, 57600, 19200, 9600};
  return kBauds[(Cell & 0x06) >> 1];
}

Board::Board(const BoardConfig &Config, VirtualClock &Clock, IoBus &Bus, const MmioAttacher &AttachMmio)
    : mConfig(Config), mCmos(Config.CmosUpperBank), mHostBridge(Config.FifoSelector), mLpcBridge(Config.DecodePair), mBus(Bus) {
  static constexpr const char *kUartNames[2] = {"uart-3f8", "uart-2f8"};
  for (size_t I = 0; I < 2; ++I) {
    mUarts[I] = std::make_unique<Uart16550>(kUartNames[I], kUartBases[I], Config.Uarts[I], Clock);
    if (Config.Uarts[I].Presence != UartPresence::Absent) {
      AttachIo(kUartBases[I], Uart16550::kPortCount, *mUarts[I]);
    }
  }

  for (size_t I = 0; I < Config.CmosCells.size(); ++I) {
    mCmos.SetCell(uint8_t(I), Config.CmosCells[I]);
  }
  AttachIo(RtcCmos::kBase, mCmos.PortCount(), mCmos);

  mPci.AttachFunction(0, 0, 0, mHostBridge);
  mPci.AttachFunction(0, 31, 0, mLpcBridge);
  mWindow = std::make_unique<RegisterWindow>(Config.RangeMirror, Config.EnableMirror);
  if (Config.WindowFunctionPresent) {
    mWindowFunction = std::make_unique<PciWindowFunction>(Config.WindowBaseRegister);
    mPci.AttachFunction(0, 31, 1, *mWindowFunction);
    mWindowBase = mWindowFunction->WindowBase();
    if (mWindowBase != 0 && AttachMmio) {
      AttachMmio(mWindowBase, RegisterWindow::kSize, *mWindow);
      mWindowMapped = true;
    }
  }
  AttachIo(PciConfigMechanism1::kAddressPort, PciConfigMechanism1::kPortCount, mPci);

  if (Config.SuperIoPresent) {
    mSuperIo = std::make_unique<SuperIo>(Config.SuperIoChipId, Config.SuperIoActivate);
    AttachIo(SuperIo::kIndexPort, SuperIo::kPortCount, *mSuperIo);
  }
}

void Board::AttachIo(uint16_t First, uint16_t Count, IoDevice &Device) {
  if (!mBus.Attach(First, Count, Device)) {
    mNotes.Add(FormatNote("%s: ports 0x%04x-0x%04x already claimed; not attached", Device.Name().c_str(), First,
                          unsigned(First + Count - 1)));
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
    if (Out.Attached) {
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
  char Line[160];
  std::snprintf(Line, sizeof Line, "CMOS 0x6F = 0x%02x asks for %u baud\n", BaudCell, CmosBaud);
  Out += Line;
  for (const UartReport &U : Uarts) {
    std::snprintf(Line, sizeof Line, "UART 0x%03x: %s, programmed %s%s\n", U.Base,
                  !U.Attached ? "absent" : (U.Stuck ? "stuck" : "present"), U.Current.c_str(),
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
    Out += "  | ";
    for (char C : U.Text) {
      if (C == '\n') {
        Out += "\n  | ";
      } else if (C == '\r') {
        continue;
      } else if (static_cast<unsigned char>(C) < 0x20 || static_cast<unsigned char>(C) >= 0x7F) {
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

} // namespace emu
