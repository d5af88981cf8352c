// A device on the emulated I/O port bus or the physical address space.
//
// Devices answer as hardware would: an odd access (unknown register, wrong
// width) is logged in the device's own notes and answered, never asserted.
// The firmware under test may be wrong; the emulator may not crash.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

// The port path's calling convention. The module's port call arrives on the
// Microsoft x64 convention; a call from there into System V code must save
// ten xmm registers, which would cost more than the console's LSR poll
// itself. So a port handler, and anything it calls on its common path, uses
// the same convention, and only the rare paths pay for the switch.
#define ZULD_PORT_ABI __attribute__((ms_abi))

using PortReadHandler = uint32_t ZULD_PORT_ABI (*)(void *Context, uint16_t Port, uint8_t Width);
using PortWriteHandler = void ZULD_PORT_ABI (*)(void *Context, uint16_t Port, uint8_t Width, uint32_t Value);

// What the bus calls for one port. Read returns a value of Width bytes.
struct PortHandler {
  PortReadHandler Read = nullptr;
  PortWriteHandler Write = nullptr;
  void *Context = nullptr;
};

class IoDevice {
public:
  virtual ~IoDevice() = default;
  virtual std::string Name() const = 0;
  // Port is the absolute port number; Width is 1, 2 or 4 bytes.
  virtual uint32_t IoRead(uint16_t Port, uint8_t Width) = 0;
  virtual void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) = 0;
  // How the bus reaches the port Offset ports above the device's first:
  // through IoRead and IoWrite unless the device offers handlers of its own
  // for a cheaper common path.
  virtual PortHandler Handler(uint16_t Offset);
};

class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  virtual std::string Name() const = 0;
  // Offset is relative to the base the device is mapped at.
  virtual uint32_t MmioRead(uint64_t Offset, uint8_t Width) = 0;
  virtual void MmioWrite(uint64_t Offset, uint8_t Width, uint32_t Value) = 0;
};

// All ones of the access width: what an undriven bus reads.
inline uint32_t OpenBus(uint8_t Width) { return Width >= 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1u); }

} // namespace emu
