// The legacy COM ranges on the LPC bus: which UART, if any, hears the 8
// ports from a base, as the chipset and the Super I/O route them. A UART
// answers at a base only while
//   1. the LPC bridge's decode pair routes the range (an enabled COM
//      decoder selects it, PciLpcBridge::RoutesCom), and
//   2. the Super I/O logical device that owns the UART is active there: the
//      UART answers at whatever base the device's registers 0x60/0x61 hold
//      (SuperIo::Decodes). With no Super I/O on the board the UART is a part
//      of its own at its own base, and the decode pair alone decides.
// Two UARTs active at one base would both drive the bus; the model lets the
// first (logical device 3's) answer, and says so under the other.
//
// Routes are worked out when the decode pair or the Super I/O's activate or
// base registers change (SerialRouting::Update), never per access: each
// access is a lookup in the bus's port table.
//
// Where no UART answers in a UART's own range, that range's SerialRoute
// stands there: reads give the open bus, writes are lost, and it counts the
// access under the first of the conditions above that failed, with the
// register that closed it as it stood at the first such access.
//
// An absent UART answers nothing either: where the decode pair routes its
// own range the cycle reaches the LPC bus and its ports read what the bus
// floats to (UartConfig::AbsentReads); elsewhere they read the open bus.
//
// Not modelled: the register-window mirrors of the decode pair (they take no
// part in routing), and any device but the two UARTs answering at COM bases.
#pragma once

#include "Bus/IoBus.h"
#include "Bus/IoDevice.h"
#include "Bus/VirtualClock.h"
#include "PciFunctions.h"
#include "SuperIo.h"
#include "Uart16550.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

enum class SerialSilence : uint8_t { DecodeClosed, DeviceInactive, DeviceElsewhere, Count };

struct SerialSilenceRecord {
  uint64_t Accesses = 0;
  uint64_t FirstNs = 0;
  std::string Why; // the registers as they stood at the first such access
};

// One UART's own COM range, and what became of it.
class SerialRoute : public IoDevice {
public:
  SerialRoute(Uart16550 &Uart, uint8_t LogicalDevice, const PciLpcBridge &Lpc, const SuperIo *Chip, const VirtualClock &Clock);

  std::string Name() const override { return mUart.Name() + "-route"; }
  // Byte reads have a handler of their own (PortPolls.cpp), on the port
  // path's convention (IoDevice.h).
  PortHandler Handler(uint16_t Offset) override;
  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  Uart16550 &Uart() const { return mUart; }
  uint8_t LogicalDevice() const { return mLogicalDevice; }
  // Where the UART answers now, or none.
  std::optional<uint16_t> AnswersAt() const { return mAnswersAt; }
  // Why an access now to the UART's own range would reach nothing in the
  // UART's place; none when it reaches the UART (or, for an absent one, the
  // LPC bus).
  std::optional<SerialSilence> Closed() const;
  // Accesses that an absent part left to the floating bus.
  uint64_t FloatingAccesses() const { return mFloating; }
  const SerialSilenceRecord &Silence(SerialSilence Reason) const { return mSilences[size_t(Reason)]; }
  // One line per reason seen: how many accesses reached no device, from
  // when, and the register that closed the range; how many an absent part
  // left to the floating bus; and each base the UART answered at other than
  // its own, or where another UART answered in its range.
  std::vector<std::string> Lines() const;

private:
  friend class SerialRouting;
  static uint32_t ZULD_PORT_ABI ReadPort(void *Context, uint16_t Port, uint8_t Width);
  static uint32_t ZULD_PORT_ABI ReadOther(void *Context, uint16_t Port, uint8_t Width);
  static void ZULD_PORT_ABI WritePort(void *Context, uint16_t Port, uint8_t Width, uint32_t Value);
  std::string Describe(SerialSilence Reason) const;
  static constexpr size_t kMovesKept = 8;
  void Note(std::string Line);

  Uart16550 &mUart;
  uint8_t mLogicalDevice;
  const PciLpcBridge &mLpc;
  const SuperIo *mChip;
  const VirtualClock &mClock;
  std::optional<uint16_t> mAnswersAt;
  std::optional<SerialSilence> mClosed;
  std::optional<uint8_t> mCoveredBy; // the logical device whose UART answers in this range
  bool mContended = false;
  uint64_t mFloating = 0;
  std::array<SerialSilenceRecord, size_t(SerialSilence::Count)> mSilences{};
  std::vector<std::string> mMoves;
  uint64_t mMovesNotKept = 0;
};

// The board's two COM routes, put on the bus.
class SerialRouting {
public:
  SerialRouting(IoBus &Bus, std::array<SerialRoute *, 2> Routes) : mBus(Bus), mRoutes(Routes) {}

  // Works every route out again from the registers as they stand.
  void Update();

private:
  static constexpr size_t kMaxRouted = 4;
  void Place(uint16_t Base, IoDevice &Device);

  IoBus &mBus;
  std::array<SerialRoute *, 2> mRoutes;
  // The ranges put on the bus last time, cleared before the next.
  std::array<uint16_t, kMaxRouted> mRouted{};
  size_t mRoutedCount = 0;
};

} // namespace emu
