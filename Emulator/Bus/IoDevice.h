// A device on the emulated I/O port bus or the physical address space.
//
// Devices answer as hardware would: an odd access (unknown register, wrong
// width) is logged in the device's own notes and answered, never asserted.
// The firmware under test may be wrong; the emulator may not crash.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

class IoDevice {
public:
  virtual ~IoDevice() = default;
  virtual std::string Name() const = 0;
  // Port is the absolute port number; Width is 1, 2 or 4 bytes.
  virtual uint32_t IoRead(uint16_t Port, uint8_t Width) = 0;
  virtual void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) = 0;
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
