/*
 * Treats the window as two 32-bit words reached one byte at a time. MirrorOf finds the word
 * holding each byte and the offset modulo 4 gives its place there, so narrow, misaligned and
 * straddling accesses share one path. Such accesses are noted but still carried out.
 */
#include "RegisterWindow.h"

namespace emu {

RegisterWindow::RegisterWindow(uint32_t RangeMirror, uint32_t EnableMirror) : mRangeMirror(RangeMirror), mEnableMirror(EnableMirror) {}

uint32_t *RegisterWindow::MirrorOf(uint64_t Offset) {
  if (Offset >= kRangeMirrorOffset && Offset < kRangeMirrorOffset + 4) {
    return &mRangeMirror;
  }
  if (Offset >= kEnableMirrorOffset && Offset < kEnableMirrorOffset + 4) {
    return &mEnableMirror;
  }
  return nullptr;
}

uint8_t RegisterWindow::Peek(uint64_t Offset) const {
  uint32_t Register = 0;
  if (Offset >= kRangeMirrorOffset && Offset < kRangeMirrorOffset + 4) {
    Register = mRangeMirror;
  } else if (Offset >= kEnableMirrorOffset && Offset < kEnableMirrorOffset + 4) {
    Register = mEnableMirror;
  }
  return uint8_t(Register >> (8 * (Offset % 4)));
}

uint32_t RegisterWindow::MmioRead(uint64_t Offset, uint8_t Width) {
  if (Width != 4 || Offset % 4 != 0) {
    mNotes.Add(FormatNote("%u-bit read at 0x%06llx: registers are 32-bit", Width * 8u, static_cast<unsigned long long>(Offset)));
  }
  uint32_t Value = 0;
  // A 4-byte read at 0xEF2772 puts range bytes 2 and 3 in result bits 15:0 and enable bytes 0 and
  // 1 in bits 31:16; bytes outside both mirrors stay 0.
  for (uint8_t I = 0; I < Width; ++I) {
    uint64_t At = Offset + I;
    if (uint32_t *Mirror = MirrorOf(At)) {
      Value |= ((*Mirror >> (8 * (At % 4))) & 0xFF) << (8 * I);
    }
  }
  // The first byte alone decides the count, so that read counts for the range mirror only.
  if (MirrorOf(Offset) == &mRangeMirror) {
    ++mRangeReads;
  } else if (MirrorOf(Offset) == &mEnableMirror) {
    ++mEnableReads;
  }
  return Value;
}

void RegisterWindow::MmioWrite(uint64_t Offset, uint8_t Width, uint32_t Value) {
  // Once the log is full, writes still take effect but are not recorded.
  if (mWrites.size() < kWriteLogCap) {
    mWrites.push_back(WindowWrite{Offset, Width, Value});
  }
  if (Width != 4 || Offset % 4 != 0) {
    mNotes.Add(FormatNote("%u-bit write at 0x%06llx: registers are 32-bit", Width * 8u, static_cast<unsigned long long>(Offset)));
  }
  bool Modelled = false;
  for (uint8_t I = 0; I < Width; ++I) {
    uint64_t At = Offset + I;
    if (uint32_t *Mirror = MirrorOf(At)) {
      Modelled = true;
      // A 1-byte write at 0xEF2775 has Shift 8 and replaces only bits 15:8.
      unsigned Shift = unsigned(8 * (At % 4));
      *Mirror = (*Mirror & ~(0xFFu << Shift)) | (((Value >> (8 * I)) & 0xFF) << Shift);
    }
  }
  if (!Modelled) {
    mNotes.Add(FormatNote("write 0x%x at 0x%06llx: no register modelled there, ignored", Value, static_cast<unsigned long long>(Offset)));
  }
}

} // namespace emu
