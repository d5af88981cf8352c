/*
 * Turns accesses to the address and data ports into configuration reads and writes on attached
 * functions. A 32-bit write to the address port latches mAddress, and each later data access uses
 * it to look up the target, so the address must be set first. Aligned accesses go through whole
 * and others byte by byte, so a function never sees one that crosses a dword.
 */
#include "PciConfigMechanism1.h"

namespace emu {

// Device 31, function 0, offset 0xA3 on bus 0 gives 0x8000F8A0: the low two offset bits are
// dropped, and the data port chosen supplies them instead.
uint32_t PciConfigMechanism1::MakeAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset) {
  return kEnable | (uint32_t(Bus) << 16) | (uint32_t(Device & 0x1F) << 11) | (uint32_t(Function & 0x07) << 8) | (Offset & 0xFCu);
}

bool PciConfigMechanism1::AttachFunction(uint8_t Bus, uint8_t Device, uint8_t Function, PciFunction &Target) {
  if (Device > 31 || Function > 7) {
    return false;
  }
  // emplace leaves a taken slot as it was. Only a pointer is kept, so Target must outlive its
  // attachment.
  return mFunctions.emplace(Key(Bus, Device, Function), &Target).second;
}

void PciConfigMechanism1::DetachFunction(uint8_t Bus, uint8_t Device, uint8_t Function) { mFunctions.erase(Key(Bus, Device, Function)); }

PciFunction *PciConfigMechanism1::FunctionAt(uint8_t Bus, uint8_t Device, uint8_t Function) const {
  auto It = mFunctions.find(Key(Bus, Device, Function));
  return It == mFunctions.end() ? nullptr : It->second;
}

PciFunction *PciConfigMechanism1::Selected(bool IsWrite, uint16_t Port) {
  // Only a clear enable bit is noted; an absent function returns null without a note.
  if ((mAddress & kEnable) == 0) {
    mNotes.Add(FormatNote("data port %s at 0x%04x with the enable bit clear (address 0x%08x)", IsWrite ? "write" : "read", Port, mAddress));
    return nullptr;
  }
  return FunctionAt(uint8_t(mAddress >> 16), uint8_t((mAddress >> 11) & 0x1F), uint8_t((mAddress >> 8) & 0x07));
}

uint32_t PciConfigMechanism1::DataRead(uint8_t Lane, uint8_t Width) {
  PciFunction *Target = Selected(false, uint16_t(kDataPort + Lane));
  if (Target == nullptr) {
    return OpenBus(Width);
  }
  // The all-ones value for the width doubles as a mask, cutting off bits the function returned
  // beyond it.
  return Target->ConfigRead(uint8_t((mAddress & 0xFC) + Lane), Width) & OpenBus(Width);
}

void PciConfigMechanism1::DataWrite(uint8_t Lane, uint8_t Width, uint32_t Value) {
  PciFunction *Target = Selected(true, uint16_t(kDataPort + Lane));
  if (Target != nullptr) {
    Target->ConfigWrite(uint8_t((mAddress & 0xFC) + Lane), Width, Value & OpenBus(Width));
  }
}

uint32_t PciConfigMechanism1::IoRead(uint16_t Port, uint8_t Width) {
  if (Port < kDataPort) {
    if (Port == kAddressPort && Width == 4) {
      return mAddress;
    }
    mNotes.Add(FormatNote("%u-bit read of port 0x%04x: not the address register, nothing answers", Width * 8u, Port));
    return OpenBus(Width);
  }
  uint8_t Lane = uint8_t(Port - kDataPort);
  if (Lane + Width <= 4 && Lane % Width == 0) {
    return DataRead(Lane, Width);
  }
  mNotes.Add(FormatNote("misaligned %u-bit read of port 0x%04x: split into byte reads", Width * 8u, Port));
  uint32_t Value = 0;
  for (uint8_t I = 0; I < Width; ++I) {
    // A 32-bit read at 0xCFE takes lanes 2 and 3 from the function and fills the upper two bytes
    // with 0xFF.
    uint32_t Byte = Lane + I < 4 ? DataRead(uint8_t(Lane + I), 1) : 0xFF;
    Value |= Byte << (8 * I);
  }
  return Value;
}

void PciConfigMechanism1::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (Port < kDataPort) {
    if (Port == kAddressPort && Width == 4) {
      mAddress = Value & kAddressMask;
      return;
    }
    mNotes.Add(FormatNote("%u-bit write 0x%x to port 0x%04x: not the address register, dropped", Width * 8u, Value, Port));
    return;
  }
  uint8_t Lane = uint8_t(Port - kDataPort);
  if (Lane + Width <= 4 && Lane % Width == 0) {
    DataWrite(Lane, Width, Value);
    return;
  }
  mNotes.Add(FormatNote("misaligned %u-bit write of port 0x%04x: split into byte writes", Width * 8u, Port));
  for (uint8_t I = 0; I < Width && Lane + I < 4; ++I) {
    DataWrite(uint8_t(Lane + I), 1, (Value >> (8 * I)) & 0xFF);
  }
}

} // namespace emu
