// The real-time clock's CMOS RAM behind its index/data port pair: index port
// 0x70 (bit 7 masks NMI and is not part of the index) and data port 0x71,
// 128 cells; optionally the upper bank of 128 more at 0x72/0x73.
//
// Not modelled: the clock itself. Cells 0x00-0x0D are plain storage here
// (time does not advance, status register C is not cleared by a read); the
// platform sets whatever cells it needs through the back door.
//
// Ports (offset from 0x70):
//   0  index, bits 6:0; bit 7 disables NMI (set or clear at power-on, as
//      the board has it). Write-only, as on the chipsets modelled: a read
//      returns the open bus (0xFF) and is counted.
//   1  data of the indexed cell
//   2  upper-bank index, bits 6:0 select cell 0x80 + index
//   3  upper-bank data
#pragma once

#include "ByteIoDevice.h"
#include "DeviceNotes.h"

#include <array>
#include <cstdint>
#include <string>

namespace emu {

class RtcCmos : public ByteIoDevice {
public:
  static constexpr uint16_t kBase = 0x70;
  static constexpr size_t kCellCount = 256;

  // NmiMasked: port 0x70 bit 7 set at power-on, as a board may leave it.
  explicit RtcCmos(bool UpperBank = false, bool NmiMasked = false);

  std::string Name() const override { return "rtc-cmos"; }

  // Ports the device decodes from kBase: 2, or 4 with the upper bank.
  uint16_t PortCount() const { return mUpperBank ? 4 : 2; }
  // Cells and counts cleared, index 0, NMI masked as at power-on.
  void Reset();

  // Back door. Index 0x80-0xFF is the upper bank.
  uint8_t Cell(uint8_t Index) const { return mCells[Index]; }
  void SetCell(uint8_t Index, uint8_t Value) { mCells[Index] = Value; }
  unsigned Reads(uint8_t Index) const { return mReads[Index]; }
  unsigned Writes(uint8_t Index) const { return mWrites[Index]; }
  void ClearCounts();
  // The index selected through port 0x70 (without the NMI bit).
  uint8_t Index() const { return uint8_t(mIndexByte & 0x7F); }
  // The last byte written to port 0x70 had bit 7 set: NMI stays disabled.
  bool NmiMasked() const { return (mIndexByte & 0x80) != 0; }
  uint8_t IndexByte() const { return mIndexByte; }
  // Reads of the write-only index port.
  unsigned IndexReads() const { return mIndexReads; }
  unsigned IndexWrites() const { return mIndexWrites; }
  bool NmiMaskedAtPowerOn() const { return mNmiMaskedAtPowerOn; }
  // The first byte written to port 0x70 that cleared bit 7 while NMI had
  // been masked since power-on; 0 while none has.
  uint8_t UnmaskedBy() const { return mUnmaskedBy; }
  bool Unmasked() const { return mUnmasked; }

  const DeviceNotes &Notes() const { return mNotes; }

private:
  uint16_t FirstPort() const override { return kBase; }
  uint16_t DecodedPorts() const override { return PortCount(); }
  uint8_t ReadByte(uint8_t Offset) override;
  void WriteByte(uint8_t Offset, uint8_t Value) override;
  DeviceNotes &AccessNotes() override { return mNotes; }

  bool mUpperBank;
  bool mNmiMaskedAtPowerOn;
  std::array<uint8_t, kCellCount> mCells{};
  std::array<unsigned, kCellCount> mReads{};
  std::array<unsigned, kCellCount> mWrites{};
  uint8_t mIndexByte = 0;
  unsigned mIndexReads = 0;
  unsigned mIndexWrites = 0;
  bool mUnmasked = false;
  uint8_t mUnmaskedBy = 0;
  uint8_t mUpperIndex = 0;
  DeviceNotes mNotes;
};

} // namespace emu
