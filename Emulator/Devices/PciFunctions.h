// PCI functions behind the configuration mechanism: a generic 256-byte
// configuration space with per-byte write masks, and the three functions of
// this board that the firmware reaches.
//
//   0:0.0   host bridge; byte 0xFC is the serial FIFO selector
//   0:31.0  LPC bridge; 0x80 is the 32-bit I/O decode pair
//           (decode ranges in bits 15:0, decode enables in bits 31:16)
//   0:31.1  the function whose base register at 0x10 locates the
//           memory-mapped register window (base = value & 0xFFFFFF00)
//
// The decode pair routes the two serial decoders to the LPC bus:
//   bits 2:0   COM A range   bits 6:4   COM B range, each selecting
//              0 0x3F8  1 0x2F8  2 0x220  3 0x228  4 0x238  5 0x2E8  6 0x338  7 0x3E8
//   bit 16     COM A enable  bit 17     COM B enable
// An 8-port COM range reaches the LPC bus only while an enabled decoder
// selects it (0x340B1010 routes COM A to 0x3F8 and COM B to 0x2F8).
//
// Not modelled: capabilities, BAR sizing on any function but 0:31.1, the
// decode pair's other ranges and enables (parallel port, floppy, keyboard,
// the Super I/O configuration ports, ...: those cycles always reach their
// devices), and the rest of what any register means to the chipset.
//
// Common header (all functions): 0x00 vendor ID, 0x02 device ID, 0x04
// command, 0x08 revision and class code, 0x0E header type. Bytes with a zero
// write mask ignore writes, as read-only hardware registers do.
#pragma once

#include "DeviceNotes.h"
#include "PciConfigMechanism1.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

struct PciConfigAccess {
  bool IsWrite;
  uint8_t Offset;
  uint8_t Width;
  uint32_t Value;
};

class PciConfigSpace : public PciFunction {
public:
  // An identifier of this emulator's own, not any maker's.
  static constexpr uint16_t kEmulatedVendorId = 0x1E5A;
  static constexpr size_t kAccessLogCap = 1u << 16;

  PciConfigSpace(std::string Name, uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode, uint8_t HeaderType = 0x00);

  std::string Name() const override { return mName; }
  uint32_t ConfigRead(uint8_t Offset, uint8_t Width) override;
  void ConfigWrite(uint8_t Offset, uint8_t Width, uint32_t Value) override;

  // Back door: raw bytes, ignoring write masks.
  uint8_t Byte(uint8_t Offset) const { return mBytes[Offset]; }
  void SetByte(uint8_t Offset, uint8_t Value) { mBytes[Offset] = Value; }
  uint32_t Dword(uint8_t Offset) const;
  void SetDword(uint8_t Offset, uint32_t Value);
  void SetWriteMask(uint8_t Offset, uint8_t Mask) { mWriteMask[Offset] = Mask; }
  void SetWriteMask32(uint8_t Offset, uint32_t Mask);

  // Every access through the mechanism, in order.
  const std::vector<PciConfigAccess> &Accesses() const { return mAccesses; }
  // Accesses touching any byte of [Offset, Offset + Size).
  unsigned ReadsOf(uint8_t Offset, uint8_t Size) const;
  unsigned WritesOf(uint8_t Offset, uint8_t Size) const;
  void ClearAccesses() { mAccesses.clear(); }

  const DeviceNotes &Notes() const { return mNotes; }

protected:
  DeviceNotes mNotes;

private:
  unsigned CountOf(bool IsWrite, uint8_t Offset, uint8_t Size) const;

  std::string mName;
  std::array<uint8_t, 256> mBytes{};
  std::array<uint8_t, 256> mWriteMask{};
  std::vector<PciConfigAccess> mAccesses;
};

class PciHostBridge : public PciConfigSpace {
public:
  static constexpr uint8_t kFifoSelectorOffset = 0xFC;

  explicit PciHostBridge(uint8_t FifoSelector = 0);

  uint8_t FifoSelector() const { return Byte(kFifoSelectorOffset); }
  void SetFifoSelector(uint8_t Value) { SetByte(kFifoSelectorOffset, Value); }
};

class PciLpcBridge : public PciConfigSpace {
public:
  static constexpr uint8_t kDecodePairOffset = 0x80;

  explicit PciLpcBridge(uint32_t DecodePair = 0);

  // A write that reaches the decode pair is announced to the listener (the
  // board's routing), through the mechanism or SetDecodePair.
  void ConfigWrite(uint8_t Offset, uint8_t Width, uint32_t Value) override;
  void SetDecodePair(uint32_t Value);
  void OnDecodeChange(std::function<void()> Listener) { mDecodeChanged = std::move(Listener); }

  static constexpr uint32_t kComAEnable = 1u << 16;
  static constexpr uint32_t kComBEnable = 1u << 17;

  uint32_t DecodePair() const { return Dword(kDecodePairOffset); }
  uint16_t DecodeRanges() const { return uint16_t(DecodePair() & 0xFFFF); }
  uint16_t DecodeEnables() const { return uint16_t(DecodePair() >> 16); }
  // The base a 3-bit COM range field selects.
  static uint16_t ComRangeBase(uint8_t Field);
  // True while an enabled COM decoder selects the 8 ports from Base.
  bool RoutesCom(uint16_t Base) const;
  // "COM A enabled at 0x2F8 (bit 16 set, bits 2:0 = 1), COM B disabled (bit 17 clear)".
  std::string DescribeComDecode() const;
  unsigned DecodePairReads() const { return ReadsOf(kDecodePairOffset, 4); }
  unsigned DecodePairWrites() const { return WritesOf(kDecodePairOffset, 4); }

private:
  std::function<void()> mDecodeChanged;
};

class PciWindowFunction : public PciConfigSpace {
public:
  static constexpr uint8_t kBaseOffset = 0x10;

  explicit PciWindowFunction(uint32_t BaseRegister);

  // The platform locks the base register: writes are noted and ignored, so
  // the window stays where the board mapped it.
  void ConfigWrite(uint8_t Offset, uint8_t Width, uint32_t Value) override;

  uint32_t BaseRegister() const { return Dword(kBaseOffset); }
  uint32_t WindowBase() const { return BaseRegister() & 0xFFFFFF00u; }
};

} // namespace emu
