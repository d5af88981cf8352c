// The board: the devices the module reaches, created from one configuration
// and attached to the I/O bus and the physical address space.
//
//   0x3F8-0x3FF, 0x2F8-0x2FF  16550 UARTs of Super I/O logical devices 3
//                             and 2, each behind its COM route (SerialRoute);
//                             unclaimed for an absent part on a pulled-up bus
//   0x70-0x71 (0x72-0x73)     RTC CMOS
//   0xCF8-0xCFF               PCI configuration mechanism #1, with
//                               0:0.0 host bridge, 0:31.0 LPC bridge,
//                               0:31.1 window function (unless absent)
//   0x4E-0x4F                 Super I/O (unless absent)
//   window base + 16 MiB      register window, when 0:31.1 is present and
//                             its base (register & 0xFFFFFF00) is not 0
//
// The board wires the fixed devices at construction. Which UART hears a COM
// range is worked out again whenever the decode pair or a serial logical
// device's activate or base registers change (SerialRouting), so a logical
// device moved to another base answers there through its UART.
#pragma once

#include "Bus/IoBus.h"
#include "Config/BoardConfig.h"
#include "Bus/IoDevice.h"
#include "Bus/VirtualClock.h"
#include "Devices/DeviceNotes.h"
#include "Devices/PciConfigMechanism1.h"
#include "Devices/PciFunctions.h"
#include "Devices/RegisterWindow.h"
#include "Devices/RtcCmos.h"
#include "Devices/SerialRoute.h"
#include "Devices/SuperIo.h"
#include "Devices/Uart16550.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

// Maps an MMIO device into the physical address space at [Base, Base + Size).
using MmioAttacher = std::function<void(uint64_t Base, uint64_t Size, MmioDevice &Device)>;

// An attacher for any memory map offering AttachMmio (Base, Size, Device).
template <class Memory> MmioAttacher AttachMmioTo(Memory &Map) {
  return [&Map](uint64_t Base, uint64_t Size, MmioDevice &Device) { Map.AttachMmio(Base, Size, Device); };
}

struct UartReport {
  uint16_t Base = 0;
  bool Attached = false;
  bool Stuck = false;
  std::string Text;
  std::vector<std::string> LineSettings; // distinct settings of the bytes sent
  std::string Current;                   // settings programmed now
  bool KeptPowerOn = false;              // never programmed: Current is the part's power-on settings
  size_t LostBytes = 0;
  size_t DroppedBytes = 0;
  size_t NotSentBytes = 0;
  size_t MaskedBytes = 0; // shifted out under break
  // Programmed, or sent bytes, at a baud other than the CMOS cell asks for.
  bool BaudMismatch = false;
  // As report lines: what the part is beyond its state, each break on the
  // line, and accesses that reached no device or no part.
  std::vector<std::string> Part;
  std::vector<std::string> Breaks;
  std::vector<std::string> Routing;
  uint64_t TranscriptOverflow = 0; // bytes written beyond the transcript's cap
};

// One way the module drove the board otherwise than the serial decode and
// the console ask: the rule it breaks ("decode", "superio", "level-reads",
// "cmos", "console"), or none for what only describes the board.
struct ProgrammingDeparture {
  std::string Rule;
  std::string Text;
};

struct BoardReport {
  uint8_t BaudCell = 0;
  uint32_t CmosBaud = 0;
  std::array<UartReport, 2> Uarts;
  bool TranscriptsDiffer = false;
  // Human-readable, one block per UART.
  std::string Format() const;
};

// The lines of a UART's report that say what became of bytes and accesses
// beyond its transcript: breaks, silences, the transcript's cap.
std::vector<std::string> UartFateLines(const UartReport &Uart);

class Board {
public:
  static constexpr std::array<uint16_t, 2> kUartBases = {0x3F8, 0x2F8};
  // The Super I/O logical devices that own them.
  static constexpr std::array<uint8_t, 2> kUartLogicalDevices = {3, 2};
  static constexpr size_t kBreakLinesShown = 8;
  static constexpr uint8_t kBaudCell = 0x6F;

  Board(const BoardConfig &Config, VirtualClock &Clock, IoBus &Bus, const MmioAttacher &AttachMmio);
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  const BoardConfig &Config() const { return mConfig; }

  // Index 0 is the UART at 0x3F8; any other index the one at 0x2F8. The
  // object exists even when the UART is configured absent.
  Uart16550 &Uart(unsigned Index) { return *mUarts[Index == 0 ? 0 : 1]; }
  RtcCmos &Cmos() { return mCmos; }
  PciConfigMechanism1 &Pci() { return mPci; }
  PciHostBridge &HostBridge() { return mHostBridge; }
  PciLpcBridge &LpcBridge() { return mLpcBridge; }
  // Null when 0:31.1 is absent.
  PciWindowFunction *WindowFunction() { return mWindowFunction.get(); }
  // Null when the window is not mapped.
  RegisterWindow *Window() { return mWindowMapped ? mWindow.get() : nullptr; }
  uint64_t WindowBase() const { return mWindowBase; }
  // Null when the Super I/O is absent.
  SuperIo *SuperIoChip() { return mSuperIo.get(); }

  // Baud that CMOS cell 0x6F selects: bits 2:1 give 115200, 57600, 19200, 9600.
  static uint32_t BaudForCell(uint8_t Cell);

  BoardReport Report();

  // Wiring problems (a port range already claimed).
  const DeviceNotes &Notes() const { return mNotes; }
  // Every device's notes as "device: note", the UARTs first, the board's
  // own last, then what the devices' state at the end says about the
  // module (NMI left disabled, reads of write-only ports) and notes
  // beyond a device's cap.
  std::vector<std::string> NoteLines() const;
  // What only describes the board among what the module's programming
  // left: writes that no device heard.
  std::vector<std::string> ProgrammingNotes() const;
  // Where the module drove the hardware otherwise than the serial decode
  // and the console ask, each with the rule it breaks: the decode pair and
  // mirrors, the Super I/O's writes and order, a configuration key, CMOS
  // cells read again, the CMOS index read or left with NMI disabled, UART
  // overruns and bytes sent at another baud.
  std::vector<ProgrammingDeparture> ProgrammingDepartures() const;
  SerialRoute &Route(unsigned Index) { return *mRoutes[Index == 0 ? 0 : 1]; }

private:
  // The Super I/O's ports, noting whether the module reached them before
  // it wrote the decode pair.
  class SuperIoPorts : public IoDevice {
  public:
    SuperIoPorts(SuperIo &Chip, const PciLpcBridge &Lpc) : mChip(Chip), mLpc(Lpc) {}
    std::string Name() const override { return mChip.Name(); }
    uint32_t IoRead(uint16_t Port, uint8_t Width) override {
      First();
      return mChip.IoRead(Port, Width);
    }
    void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override {
      First();
      mChip.IoWrite(Port, Width, Value);
    }
    bool ReachedBeforeDecode() const { return mBeforeDecode; }

  private:
    void First() {
      if (!mReached) {
        mReached = true;
        mBeforeDecode = mLpc.DecodePairWrites() == 0;
      }
    }
    SuperIo &mChip;
    const PciLpcBridge &mLpc;
    bool mReached = false;
    bool mBeforeDecode = false;
  };

  void AttachIo(uint16_t First, uint16_t Count, IoDevice &Device);
  std::vector<ProgrammingDeparture> Programming() const;
  void SuperIoDepartures(std::vector<ProgrammingDeparture> &Out) const;
  void UartDepartures(std::vector<ProgrammingDeparture> &Out) const;

  BoardConfig mConfig;
  std::array<std::unique_ptr<Uart16550>, 2> mUarts;
  std::array<std::unique_ptr<SerialRoute>, 2> mRoutes;
  std::unique_ptr<SerialRouting> mRouting;
  RtcCmos mCmos;
  PciConfigMechanism1 mPci;
  PciHostBridge mHostBridge;
  PciLpcBridge mLpcBridge;
  std::unique_ptr<PciWindowFunction> mWindowFunction;
  std::unique_ptr<RegisterWindow> mWindow;
  bool mWindowMapped = false;
  uint64_t mWindowBase = 0;
  std::unique_ptr<SuperIo> mSuperIo;
  std::unique_ptr<SuperIoPorts> mSuperIoPorts;
  IoBus &mBus;
  DeviceNotes mNotes;
};

} // namespace emu
