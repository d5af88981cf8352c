/*
 * Splits port accesses of any width into byte registers, lowest port in the least significant
 * byte, and leaves the registers to the derived class.
 */
#include "ByteIoDevice.h"

namespace emu {

uint32_t ByteIoDevice::IoRead(uint16_t Port, uint8_t Width) {
  if (Width != 1) {
    AccessNotes().Add(FormatNote("%u-bit read of port 0x%04x: split into byte reads", Width * 8u, Port));
  }
  uint32_t Value = 0;
  for (uint8_t Lane = 0; Lane < Width; ++Lane) {
    // Unsigned, so a port below FirstPort wraps to a huge offset and the one comparison rejects
    // both ends.
    uint32_t Offset = uint32_t(Port) + Lane - FirstPort();
    uint8_t Byte = Offset < DecodedPorts() ? ReadByte(uint8_t(Offset)) : 0xFF;
    Value |= uint32_t(Byte) << (8 * Lane);
  }
  return Value;
}

void ByteIoDevice::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (Width != 1) {
    AccessNotes().Add(FormatNote("%u-bit write of port 0x%04x: split into byte writes", Width * 8u, Port));
  }
  for (uint8_t Lane = 0; Lane < Width; ++Lane) {
    uint32_t Offset = uint32_t(Port) + Lane - FirstPort();
    if (Offset < DecodedPorts()) {
      WriteByte(uint8_t(Offset), uint8_t(Value >> (8 * Lane)));
    }
  }
}

} // namespace emu
