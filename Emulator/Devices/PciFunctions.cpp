/*
 * Models configuration space as bytes with a write mask for each, plus the bridge and window
 * functions built on it. Guest accesses come through ConfigRead and ConfigWrite, which log them
 * and, for writes, obey the mask. SetDword stores directly, bypassing both, and is how
 * constructors set read-only values. The LPC bridge also calls mDecodeChanged when its decode pair
 * is written, and the window function notes attempts on its base register.
 */
#include "PciFunctions.h"

namespace emu {

PciConfigSpace::PciConfigSpace(std::string Name, uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode, uint8_t HeaderType)
    : mName(std::move(Name)) {
  SetDword(0x00, uint32_t(VendorId) | (uint32_t(DeviceId) << 16));
  // The class code fills the upper three bytes of the dword, so 0x060100 is stored as 0x06010000
  // with a zero low byte.
  SetDword(0x08, (ClassCode & 0xFFFFFF) << 8);
  SetByte(0x0E, HeaderType);
  // Command register: I/O, memory and bus-master enables.
  SetWriteMask(0x04, 0x07);
}

uint32_t PciConfigSpace::Dword(uint8_t Offset) const {
  uint32_t Value = 0;
  // Near the end of the space the missing bytes read as zero: a dword at 0xFE holds just two real
  // bytes.
  for (unsigned I = 0; I < 4 && Offset + I < 256; ++I) {
    Value |= uint32_t(mBytes[Offset + I]) << (8 * I);
  }
  return Value;
}

void PciConfigSpace::SetDword(uint8_t Offset, uint32_t Value) {
  for (unsigned I = 0; I < 4 && Offset + I < 256; ++I) {
    mBytes[Offset + I] = uint8_t(Value >> (8 * I));
  }
}

void PciConfigSpace::SetWriteMask32(uint8_t Offset, uint32_t Mask) {
  for (unsigned I = 0; I < 4 && Offset + I < 256; ++I) {
    mWriteMask[Offset + I] = uint8_t(Mask >> (8 * I));
  }
}

uint32_t PciConfigSpace::ConfigRead(uint8_t Offset, uint8_t Width) {
  uint32_t Value = 0;
  for (unsigned I = 0; I < Width && Offset + I < 256; ++I) {
    Value |= uint32_t(mBytes[Offset + I]) << (8 * I);
  }
  // Once the log is full, accesses still work but are no longer recorded, so ReadsOf and WritesOf
  // stop rising.
  if (mAccesses.size() < kAccessLogCap) {
    mAccesses.push_back(PciConfigAccess{false, Offset, Width, Value});
  }
  return Value;
}

void PciConfigSpace::ConfigWrite(uint8_t Offset, uint8_t Width, uint32_t Value) {
  if (mAccesses.size() < kAccessLogCap) {
    // Logs the value as written, before the mask is applied.
    mAccesses.push_back(PciConfigAccess{true, Offset, Width, Value});
  }
  for (unsigned I = 0; I < Width && Offset + I < 256; ++I) {
    uint8_t Mask = mWriteMask[Offset + I];
    uint8_t New = uint8_t(Value >> (8 * I));
    // Bits outside the mask keep their old value: writing 0xFF over 0x00 with mask 0x07 leaves
    // 0x07.
    mBytes[Offset + I] = uint8_t((mBytes[Offset + I] & ~Mask) | (New & Mask));
  }
}

unsigned PciConfigSpace::CountOf(bool IsWrite, uint8_t Offset, uint8_t Size) const {
  unsigned Count = 0;
  for (const PciConfigAccess &A : mAccesses) {
    // Counts any overlap, not just equal offsets. A 4-byte access at 0x80 counts for a 1-byte
    // query at 0x82, since 0x80 < 0x83 and 0x82 < 0x84.
    if (A.IsWrite == IsWrite && A.Offset < Offset + Size && Offset < A.Offset + A.Width) {
      ++Count;
    }
  }
  return Count;
}

unsigned PciConfigSpace::ReadsOf(uint8_t Offset, uint8_t Size) const { return CountOf(false, Offset, Size); }
unsigned PciConfigSpace::WritesOf(uint8_t Offset, uint8_t Size) const { return CountOf(true, Offset, Size); }

PciHostBridge::PciHostBridge(uint8_t FifoSelector) : PciConfigSpace("host-bridge", kEmulatedVendorId, 0x0001, 0x060000) {
  SetFifoSelector(FifoSelector);
}

PciLpcBridge::PciLpcBridge(uint32_t DecodePair) : PciConfigSpace("lpc-bridge", kEmulatedVendorId, 0x0002, 0x060100, 0x80) {
  SetDword(kDecodePairOffset, DecodePair);
  SetWriteMask32(kDecodePairOffset, 0xFFFFFFFFu);
}

void PciLpcBridge::ConfigWrite(uint8_t Offset, uint8_t Width, uint32_t Value) {
  PciConfigSpace::ConfigWrite(Offset, Width, Value);
  // Fires for a write touching any byte of the pair, even if the value stays the same. The bytes
  // are stored first, so the callback finds the new value.
  if (Offset < kDecodePairOffset + 4 && kDecodePairOffset < Offset + Width && mDecodeChanged) {
    mDecodeChanged();
  }
}

void PciLpcBridge::SetDecodePair(uint32_t Value) {
  SetDword(kDecodePairOffset, Value);
  if (mDecodeChanged) {
    mDecodeChanged();
  }
}

uint16_t PciLpcBridge::ComRangeBase(uint8_t Field) {
  static constexpr uint16_t kBases[8] = {0x3F8, 0x2F8, 0x220, 0x228, 0x238, 0x2E8, 0x338, 0x3E8};
  return kBases[Field & 0x07];
}

bool PciLpcBridge::RoutesCom(uint16_t Base) const {
  uint32_t Pair = DecodePair();
  // Either port is enough. With COM A enabled and a field of 1, base 0x2F8 is routed; a disabled
  // port's field is ignored.
  return ((Pair & kComAEnable) != 0 && ComRangeBase(uint8_t(Pair & 0x07)) == Base) ||
         ((Pair & kComBEnable) != 0 && ComRangeBase(uint8_t((Pair >> 4) & 0x07)) == Base);
}

std::string PciLpcBridge::DescribeComDecode() const {
  uint32_t Pair = DecodePair();
  // EnableBit and RangeBits only feed the text; the caller has already extracted the state and
  // field they describe.
  auto One = [](const char *Name, bool Enabled, unsigned EnableBit, const char *RangeBits, uint8_t Field) {
    if (!Enabled) {
      return FormatNote("%s disabled (bit %u clear)", Name, EnableBit);
    }
    return FormatNote("%s enabled at 0x%03X (bit %u set, bits %s = %u)", Name, unsigned(ComRangeBase(Field)), EnableBit, RangeBits,
                      unsigned(Field));
  };
  return One("COM A", (Pair & kComAEnable) != 0, 16, "2:0", uint8_t(Pair & 0x07)) + ", " +
         One("COM B", (Pair & kComBEnable) != 0, 17, "6:4", uint8_t((Pair >> 4) & 0x07));
}

PciWindowFunction::PciWindowFunction(uint32_t BaseRegister) : PciConfigSpace("window-function", kEmulatedVendorId, 0x0003, 0x058000) {
  SetDword(kBaseOffset, BaseRegister);
}

void PciWindowFunction::ConfigWrite(uint8_t Offset, uint8_t Width, uint32_t Value) {
  if (Offset < kBaseOffset + 4 && kBaseOffset < Offset + Width) {
    // The note only records the attempt. The write still goes on to the base class, which logs it
    // and lets the mask decide what changes.
    mNotes.Add(FormatNote("%u-bit write 0x%x at 0x%02x: the base register is locked", Width * 8u, Value, Offset));
  }
  PciConfigSpace::ConfigWrite(Offset, Width, Value);
}

} // namespace emu
