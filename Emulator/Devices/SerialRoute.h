// One legacy COM range on the LPC bus: the 8 ports from a UART's base, as the
// chipset routes them. An I/O cycle there reaches the UART only while
//   1. the LPC bridge's decode pair routes the range (an enabled COM
//      decoder selects it, PciLpcBridge::RoutesCom), and
//   2. the Super I/O logical device that owns the UART is active at that
//      base (SuperIo::Decodes). With no Super I/O on the board the UART is a
//      part of its own, and the decode pair alone decides.
// Otherwise nothing answers: reads give the open bus, writes are lost, and
// the route counts the access under the first of those that failed, with
// the register that closed it as it stood at the first such access.
//
// An absent UART answers nothing either: where the decode pair routes its
// range the cycle reaches the LPC bus and its ports read what the bus floats
// to (UartConfig::AbsentReads); elsewhere they read the open bus.
//
// Not modelled: the register-window mirrors of the decode pair (they take no
// part in routing), a UART following its logical device to another base,
// and any other device answering at these ports.
#pragma once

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

class SerialRoute : public IoDevice {
public:
  SerialRoute(Uart16550 &Uart, uint8_t LogicalDevice, const PciLpcBridge &Lpc, const SuperIo *Chip, const VirtualClock &Clock);

  std::string Name() const override { return mUart.Name() + "-route"; }
  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  // Why an access now would reach nothing in the UART's place; none when it
  // reaches the UART (or, for an absent one, the LPC bus).
  std::optional<SerialSilence> Closed() const;
  // Accesses that reached the UART's place; of those, the ones an absent
  // part left to the floating bus.
  uint64_t RoutedAccesses() const { return mRouted; }
  uint64_t FloatingAccesses() const { return mFloating; }
  const SerialSilenceRecord &Silence(SerialSilence Reason) const { return mSilences[size_t(Reason)]; }
  // One line per reason seen: how many accesses reached no device, from
  // when, and the register that closed the range; and how many an absent
  // part left to the floating bus.
  std::vector<std::string> SilenceLines() const;

private:
  // True when the access reaches the UART's place; counts it either way.
  bool Admit();
  std::string Describe(SerialSilence Reason) const;

  Uart16550 &mUart;
  uint8_t mLogicalDevice;
  const PciLpcBridge &mLpc;
  const SuperIo *mChip;
  const VirtualClock &mClock;
  uint64_t mRouted = 0;
  uint64_t mFloating = 0;
  std::array<SerialSilenceRecord, size_t(SerialSilence::Count)> mSilences{};
};

} // namespace emu
