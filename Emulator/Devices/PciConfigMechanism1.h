// PCI configuration mechanism #1: the 32-bit address register at port 0xCF8
// and the data port at 0xCFC-0xCFF, routing each data access to the function
// the address selects.
//
// Only 32-bit accesses to 0xCF8 reach the address register; byte and word
// accesses to 0xCF8-0xCFB are ordinary I/O cycles that nothing here decodes
// (they read all ones and are noted). Data accesses of 8, 16 or 32 bits reach
// configuration offset (address & 0xFC) + (port - 0xCFC); an access that runs
// past 0xCFF is split into bytes and the bytes beyond read all ones. With the
// enable bit (31) clear, or with no function at the address, reads give all
// ones and writes are dropped.
//
// Not modelled: extended (PCIe) configuration space, type 1 cycles to
// secondary buses beyond routing by bus number, the reset control register
// at 0xCF9.
//
// Address register: bit 31 enable, 23:16 bus, 15:11 device, 10:8 function,
// 7:2 dword offset; bits 30:24 and 1:0 read as 0.
#pragma once

#include "Bus/IoDevice.h"
#include "DeviceNotes.h"

#include <cstdint>
#include <map>
#include <string>

namespace emu {

// One function's configuration space as the mechanism reaches it. Offset and
// Width always stay inside one dword (Offset % Width == 0 for 2 and 4).
class PciFunction {
public:
  virtual ~PciFunction() = default;
  virtual std::string Name() const = 0;
  virtual uint32_t ConfigRead(uint8_t Offset, uint8_t Width) = 0;
  virtual void ConfigWrite(uint8_t Offset, uint8_t Width, uint32_t Value) = 0;
};

class PciConfigMechanism1 : public IoDevice {
public:
  static constexpr uint16_t kAddressPort = 0xCF8;
  static constexpr uint16_t kDataPort = 0xCFC;
  static constexpr uint16_t kPortCount = 8;
  static constexpr uint32_t kEnable = 0x80000000u;

  std::string Name() const override { return "pci-cf8"; }
  uint32_t IoRead(uint16_t Port, uint8_t Width) override;
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override;

  static uint32_t MakeAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset);

  // False, attaching nothing, if Device > 31, Function > 7 or the slot is taken.
  bool AttachFunction(uint8_t Bus, uint8_t Device, uint8_t Function, PciFunction &Target);
  void DetachFunction(uint8_t Bus, uint8_t Device, uint8_t Function);
  PciFunction *FunctionAt(uint8_t Bus, uint8_t Device, uint8_t Function) const;

  // Back door.
  uint32_t Address() const { return mAddress; }
  void SetAddress(uint32_t Address) { mAddress = Address & kAddressMask; }
  void Reset() {
    mAddress = 0;
    mNotes.Clear();
  }

  const DeviceNotes &Notes() const { return mNotes; }

private:
  static constexpr uint32_t kAddressMask = 0x80FFFFFCu;

  static uint32_t Key(uint8_t Bus, uint8_t Device, uint8_t Function) { return (uint32_t(Bus) << 8) | (uint32_t(Device) << 3) | Function; }
  // The function the address register selects, or null (disabled, or absent).
  PciFunction *Selected(bool IsWrite, uint16_t Port);
  uint32_t DataRead(uint8_t Lane, uint8_t Width);
  void DataWrite(uint8_t Lane, uint8_t Width, uint32_t Value);

  uint32_t mAddress = 0;
  std::map<uint32_t, PciFunction *> mFunctions;
  DeviceNotes mNotes;
};

} // namespace emu
