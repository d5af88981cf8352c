// A board on its own bus, reached the way the driver reaches it: port reads
// and writes through the IoBus, MMIO through what the board mapped.
#pragma once

#include "Bus/AccessTrace.h"
#include "Bus/IoBus.h"
#include "Bus/VirtualClock.h"
#include "Machine/Board.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace emu::test {

struct MappedMmio {
  uint64_t Base;
  uint64_t Size;
  MmioDevice *Device;
};

// The serial ports as a board whose earlier stages opened them: COM A and
// COM B routed to 0x3F8 and 0x2F8, logical devices 3 and 2 active there.
inline BoardConfig OpenSerialPorts(BoardConfig Config = {}) {
  Config.DecodePair = 0x00031010u;
  Config.SuperIoActivate[3] = 0x01;
  Config.SuperIoActivate[2] = 0x01;
  return Config;
}

class BoardFixture {
public:
  explicit BoardFixture(const BoardConfig &Config = {}, uint64_t AccessCostNs = IoBus::kDefaultAccessCostNs) : Bus(Clock, Trace) {
    Bus.SetAccessCostNs(AccessCostNs);
    Machine = std::make_unique<Board>(Config, Clock, Bus, [this](uint64_t Base, uint64_t Size, MmioDevice &Device) {
      Mapped.push_back(MappedMmio{Base, Size, &Device});
    });
  }

  uint8_t In8(uint16_t Port) { return uint8_t(Bus.Read(Port, 1)); }
  uint16_t In16(uint16_t Port) { return uint16_t(Bus.Read(Port, 2)); }
  uint32_t In32(uint16_t Port) { return Bus.Read(Port, 4); }
  void Out8(uint16_t Port, uint8_t Value) { Bus.Write(Port, 1, Value); }
  void Out16(uint16_t Port, uint16_t Value) { Bus.Write(Port, 2, Value); }
  void Out32(uint16_t Port, uint32_t Value) { Bus.Write(Port, 4, Value); }

  // Programs a UART the way the console does: latch open, divisor, 8N1.
  void ProgramUart(uint16_t Base, uint16_t Divisor, uint8_t Lcr = 0x03) {
    Out8(Base + 3, 0x80);
    Out8(Base + 1, uint8_t(Divisor >> 8));
    Out8(Base + 0, uint8_t(Divisor & 0xFF));
    Out8(Base + 3, Lcr);
  }

  VirtualClock Clock;
  AccessTrace Trace;
  IoBus Bus;
  std::vector<MappedMmio> Mapped;
  std::unique_ptr<Board> Machine;
};

} // namespace emu::test
