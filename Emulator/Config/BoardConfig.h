// What the board is built from: the two UARTs, the CMOS cells, the PCI
// functions the hook programs and the Super I/O, as they are at power-on.
#pragma once

#include "Devices/SuperIo.h"
#include "Devices/Uart16550.h"

#include <array>
#include <cstdint>

namespace emu {

std::array<uint8_t, 128> DefaultCmosCells();
// Logical device 3 at 0x3F8 and 2 at 0x2F8, the others at 0.
std::array<uint16_t, SuperIo::kDeviceCount> DefaultSuperIoBases();

struct BoardConfig {
  // Index 0 at 0x3F8, index 1 at 0x2F8.
  std::array<UartConfig, 2> Uarts{};
  // Lower bank; the default selects 115200 baud (0x6F) and the message-level
  // mask 0x80000040 (0x7A-0x7D).
  std::array<uint8_t, 128> CmosCells = DefaultCmosCells();
  bool CmosUpperBank = false;
  // Port 0x70 bit 7 at power-on: NMI masked until a write clears it.
  bool NmiMasked = false;
  uint8_t FifoSelector = 0;
  // The serial ports start closed, as this board's earlier boot stages leave
  // them: the decode pair routes no COM range and logical devices 3 and 2,
  // though at their usual bases, are inactive, so nothing reaches a UART
  // until the module's hook opens both.
  uint32_t DecodePair = 0;
  bool WindowFunctionPresent = true;
  uint32_t WindowBaseRegister = 0xFD000000u;
  uint32_t RangeMirror = 0;
  uint32_t EnableMirror = 0;
  bool SuperIoPresent = true;
  uint16_t SuperIoChipId = SuperIo::kDefaultChipId;
  std::array<uint8_t, SuperIo::kDeviceCount> SuperIoActivate{};
  std::array<uint16_t, SuperIo::kDeviceCount> SuperIoIoBase = DefaultSuperIoBases();
  // False: the chip powers on outside its configuration mode.
  bool SuperIoConfigMode = true;
};

} // namespace emu
