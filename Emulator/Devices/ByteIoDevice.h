// A device on the I/O bus whose registers are all one byte wide, as the
// legacy LPC devices are. A wider access reaches consecutive byte registers,
// as the bus splits it, and is noted; a lane outside the device reads all
// ones and drops its write.
#pragma once

#include "Bus/IoDevice.h"
#include "DeviceNotes.h"

#include <cstdint>

namespace emu {

class ByteIoDevice : public IoDevice {
public:
  uint32_t IoRead(uint16_t Port, uint8_t Width) final;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) final;

protected:
  virtual uint16_t FirstPort() const = 0;
  virtual uint16_t DecodedPorts() const = 0;
  // Offset is from FirstPort and below DecodedPorts.
  virtual uint8_t ReadByte(uint8_t Offset) = 0;
  virtual void WriteByte(uint8_t Offset, uint8_t Value) = 0;
  virtual DeviceNotes &AccessNotes() = 0;
};

} // namespace emu
