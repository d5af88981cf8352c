// A Plug-and-Play Super I/O's configuration interface: index port 0x4E and
// data port 0x4F. A register is reached by writing its number to the index
// port, then reading or writing the data port.
//
// Global registers (any logical device selected):
//   0x07       logical device number (devices 0x00-0x0F exist)
//   0x20/0x21  chip ID, high and low byte (read-only)
//   other 0x00-0x2F: plain storage
// Per logical device (registers 0x30-0xFF of the selected device):
//   0x30       activate (the whole byte is stored; bit 0 activates)
//   0x60/0x61  I/O base, bits 15:8 / 7:0
//   0x70       interrupt level
//   0x71       interrupt type
//   others     plain storage; writes to them are noted
//
// Logical devices 3 and 2 own the serial ports: a device decodes its 8 ports
// only while active at its base (Decodes), and the board routes a COM range
// to its UART only then. A device moved to another base takes its UART with
// it. A change to a device's activate or base registers, through the ports
// or the back door, is announced to the listener (the board's routing).
//
// Configuration mode: the chip answers at 0x4E/0x4F only inside it. A board
// may leave it there (the default) or outside; outside, 0x87 written twice
// in a row to the index port enters it, and inside, 0xAA written to the
// index port leaves it. Outside, every other write is ignored and reads of
// either port give the open bus 0xFF; both are counted.
//
// Not modelled: the other logical devices' functions, interrupt routing,
// the chip's own reset register.
#pragma once

#include "ByteIoDevice.h"
#include "DeviceNotes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

struct SuperIoWrite {
  uint8_t Register;
  uint8_t Value;
  uint8_t Device; // logical device selected when the write was made
};

class SuperIo : public ByteIoDevice {
public:
  static constexpr uint16_t kIndexPort = 0x4E;
  static constexpr uint16_t kDataPort = 0x4F;
  static constexpr uint16_t kPortCount = 2;
  static constexpr size_t kDeviceCount = 16;
  static constexpr uint16_t kDefaultChipId = 0xA5C3;
  static constexpr size_t kWriteLogCap = 1u << 16;

  static constexpr uint8_t kEnterKey = 0x87; // written twice
  static constexpr uint8_t kExitKey = 0xAA;

  explicit SuperIo(uint16_t ChipId = kDefaultChipId, const std::array<uint8_t, kDeviceCount> &Activate = {},
                   const std::array<uint16_t, kDeviceCount> &IoBases = {}, bool ConfigMode = true);

  std::string Name() const override { return "super-io"; }

  // Back door.
  uint8_t Register(uint8_t Device, uint8_t Reg) const;
  void SetRegister(uint8_t Device, uint8_t Reg, uint8_t Value);
  uint8_t Global(uint8_t Reg) const { return Reg < 0x30 ? mGlobals[Reg] : uint8_t(0xFF); }
  uint8_t Activate(uint8_t Device) const { return Register(Device, 0x30); }
  uint16_t IoBase(uint8_t Device) const { return uint16_t((Register(Device, 0x60) << 8) | Register(Device, 0x61)); }
  uint8_t Irq(uint8_t Device) const { return Register(Device, 0x70); }
  // Active (activate bit 0) with its I/O base at Base.
  bool Decodes(uint8_t Device, uint16_t Base) const { return (Activate(Device) & 0x01) != 0 && IoBase(Device) == Base; }
  uint8_t SelectedDevice() const { return mGlobals[0x07]; }
  uint8_t Index() const { return mIndex; }
  bool InConfigMode() const { return mConfigMode; }
  bool StartedInConfigMode() const { return mStartedInConfigMode; }
  // Accesses to 0x4E/0x4F that found the chip outside configuration mode.
  unsigned IgnoredAccesses() const { return mIgnored; }
  // Times the entry key took the chip into configuration mode.
  unsigned Entries() const { return mEntries; }
  // Data-port writes in order.
  const std::vector<SuperIoWrite> &Writes() const { return mWrites; }

  const DeviceNotes &Notes() const { return mNotes; }
  void OnDecodeChange(std::function<void()> Listener) { mDecodeChanged = std::move(Listener); }

private:
  // Register Reg of a device just changed.
  void Changed(uint8_t Reg) {
    if ((Reg == 0x30 || Reg == 0x60 || Reg == 0x61) && mDecodeChanged) {
      mDecodeChanged();
    }
  }
  uint16_t FirstPort() const override { return kIndexPort; }
  uint16_t DecodedPorts() const override { return kPortCount; }
  uint8_t ReadByte(uint8_t Offset) override;
  void WriteByte(uint8_t Offset, uint8_t Value) override;
  DeviceNotes &AccessNotes() override { return mNotes; }
  uint8_t ReadData();
  void WriteData(uint8_t Value);

  std::array<uint8_t, 0x30> mGlobals{};
  std::array<std::array<uint8_t, 0xD0>, kDeviceCount> mDevices{};
  uint8_t mIndex = 0;
  bool mConfigMode;
  bool mStartedInConfigMode;
  bool mKeyHalf = false; // the first 0x87 of the entry key came last
  unsigned mIgnored = 0;
  unsigned mEntries = 0;
  std::vector<SuperIoWrite> mWrites;
  DeviceNotes mNotes;
  std::function<void()> mDecodeChanged;
};

} // namespace emu
