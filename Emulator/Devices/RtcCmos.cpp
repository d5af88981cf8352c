/*
 * Keeps both banks in one array, the upper one from 0x80, with read and write counts per cell. A
 * write to an index port picks the cell that later data accesses use and count; each bank has its
 * own index, so selecting in one leaves the other alone.
 */
#include "RtcCmos.h"

namespace emu {

RtcCmos::RtcCmos(bool UpperBank, bool NmiMasked) : mUpperBank(UpperBank), mNmiMaskedAtPowerOn(NmiMasked) { Reset(); }

void RtcCmos::Reset() {
  mCells.fill(0);
  ClearCounts();
  mIndexByte = mNmiMaskedAtPowerOn ? 0x80 : 0;
  mIndexReads = 0;
  mIndexWrites = 0;
  mUnmasked = false;
  mUnmaskedBy = 0;
  mUpperIndex = 0;
  mNotes.Clear();
}

void RtcCmos::ClearCounts() {
  mReads.fill(0);
  mWrites.fill(0);
}

uint8_t RtcCmos::ReadByte(uint8_t Offset) {
  switch (Offset) {
  case 0: ++mIndexReads; return 0xFF;
  case 1: ++mReads[Index()]; return mCells[Index()];
  case 2: return mUpperIndex;
  default: {
    uint8_t Cell = uint8_t(0x80 | (mUpperIndex & 0x7F));
    ++mReads[Cell];
    return mCells[Cell];
  }
  }
}

void RtcCmos::WriteByte(uint8_t Offset, uint8_t Value) {
  switch (Offset) {
  case 0:
    ++mIndexWrites;
    // Must run before mIndexByte is replaced, since NmiMasked() looks at the old byte. mUnmasked
    // keeps this to the first such write until Reset.
    if (mNmiMaskedAtPowerOn && !mUnmasked && NmiMasked() && (Value & 0x80) == 0) {
      mUnmasked = true;
      mUnmaskedBy = Value;
    }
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
    mUpperIndex = Value;
    break;
  default: {
    // Indexes 0x05 and 0x85 both give cell 0x85.
    uint8_t Cell = uint8_t(0x80 | (mUpperIndex & 0x7F));
    ++mWrites[Cell];
    mCells[Cell] = Value;
    break;
  }
  }
}

} // namespace emu
