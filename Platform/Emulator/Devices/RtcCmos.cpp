/*
 * Emulates byte-wide index and data ports over one cell array, with a second pair for cells 0x80
 * to 0xFF. Wider accesses are split into byte lanes. A data port acts on the cell chosen by its
 * index port, so the index must be written first; it stays selected afterwards.
 */
#include "RtcCmos.h"

namespace emu {

RtcCmos::RtcCmos(bool UpperBank) : mUpperBank(UpperBank) { Reset(); }

void RtcCmos::Reset() {
  mCells.fill(0);
  ClearCounts();
  mIndexByte = 0;
  mUpperIndex = 0;
  mNotes.Clear();
}

// Leaves cells and indexes alone, so counting can restart without disturbing stored data.
void RtcCmos::ClearCounts() {
  mReads.fill(0);
  mWrites.fill(0);
}

uint32_t RtcCmos::IoRead(uint16_t Port, uint8_t Width) {
  if (Width != 1) {
    mNotes.Add(FormatNote("%u-bit read of port 0x%04x: split into byte reads", Width * 8u, Port));
  }
  uint32_t Value = 0;
  for (uint8_t Lane = 0; Lane < Width; ++Lane) {
    // A port below kBase wraps to a huge unsigned offset, so the single PortCount() comparison
    // rejects both sides.
    uint32_t Offset = uint32_t(Port) + Lane - kBase;
    uint8_t Byte = Offset < PortCount() ? ReadPort(uint8_t(Offset)) : 0xFF;
    Value |= uint32_t(Byte) << (8 * Lane);
  }
  return Value;
}

void RtcCmos::IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) {
  if (Width != 1) {
    mNotes.Add(FormatNote("%u-bit write of port 0x%04x: split into byte writes", Width * 8u, Port));
  }
  for (uint8_t Lane = 0; Lane < Width; ++Lane) {
    uint32_t Offset = uint32_t(Port) + Lane - kBase;
    if (Offset < PortCount()) {
      WritePort(uint8_t(Offset), uint8_t(Value >> (8 * Lane)));
    }
  }
}

uint8_t RtcCmos::ReadPort(uint8_t Offset) {
  switch (Offset) {
  case 0:
    return mIndexByte;
  case 1:
    ++mReads[Index()];
    return mCells[Index()];
  case 2:
    return mUpperIndex;
  default: {
    // Indexes 0x05 and 0x85 both reach cell 0x85.
    uint8_t Cell = uint8_t(0x80 | (mUpperIndex & 0x7F));
    ++mReads[Cell];
    return mCells[Cell];
  }
  }
}

void RtcCmos::WritePort(uint8_t Offset, uint8_t Value) {
  switch (Offset) {
  case 0:
    mIndexByte = Value;
    break;
  case 1:
    ++mWrites[Index()];
    mCells[Index()] = Value;
    break;
  case 2:
    if ((Value & 0x80) != 0) {
      mNotes.Add(FormatNote("upper-bank index 0x%02x: bit 7 ignored", Value));
    }
    // Kept unmasked, so port 2 reads back exactly what was written.
    mUpperIndex = Value;
    break;
  default: {
    uint8_t Cell = uint8_t(0x80 | (mUpperIndex & 0x7F));
    ++mWrites[Cell];
    mCells[Cell] = Value;
    break;
  }
  }
}

} // namespace emu
