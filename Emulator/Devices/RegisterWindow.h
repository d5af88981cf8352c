// The chipset's 16 MiB memory-mapped register window, located by the base
// register of function 0:31.1. Of its registers only the two that mirror the
// LPC bridge's I/O decode pair are modelled:
//
//   0xEF2770  decode-range mirror   (32-bit)
//   0xEF2774  decode-enable mirror  (32-bit)
//
// Registers are 32 bits wide; narrower or misaligned accesses reach the
// bytes they cover (with byte enables, as the fabric passes them) and are
// noted. Every other offset reads 0 and ignores writes, which are noted.
// The mirrors are plain storage: writing them changes no decoding.
#pragma once

#include "Bus/IoDevice.h"
#include "DeviceNotes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct WindowWrite {
  uint64_t Offset;
  uint8_t Width;
  uint32_t Value;
};

class RegisterWindow : public MmioDevice {
public:
  static constexpr uint64_t kSize = 16u << 20;
  static constexpr uint64_t kRangeMirrorOffset = 0xEF2770;
  static constexpr uint64_t kEnableMirrorOffset = 0xEF2774;
  static constexpr size_t kWriteLogCap = 1u << 16;

  RegisterWindow(uint32_t RangeMirror = 0, uint32_t EnableMirror = 0);

  std::string Name() const override { return "register-window"; }
  uint32_t MmioRead(uint64_t Offset, uint8_t Width) override;
  void MmioWrite(uint64_t Offset, uint8_t Width, uint32_t Value) override;

  // Back door.
  uint32_t RangeMirror() const { return mRangeMirror; }
  uint32_t EnableMirror() const { return mEnableMirror; }
  void SetRangeMirror(uint32_t Value) { mRangeMirror = Value; }
  void SetEnableMirror(uint32_t Value) { mEnableMirror = Value; }
  // The byte a read at Offset would return, with no read counted or noted.
  uint8_t Peek(uint64_t Offset) const;
  unsigned RangeMirrorReads() const { return mRangeReads; }
  unsigned EnableMirrorReads() const { return mEnableReads; }
  // Every write that reached the window, modelled register or not.
  const std::vector<WindowWrite> &Writes() const { return mWrites; }

  const DeviceNotes &Notes() const { return mNotes; }

private:
  // The mirror holding the byte at Offset, or null.
  uint32_t *MirrorOf(uint64_t Offset);

  uint32_t mRangeMirror;
  uint32_t mEnableMirror;
  unsigned mRangeReads = 0;
  unsigned mEnableReads = 0;
  std::vector<WindowWrite> mWrites;
  DeviceNotes mNotes;
};

} // namespace emu
