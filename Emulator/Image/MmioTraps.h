// Plain loads and stores that module code makes into a trapped MMIO range
// (the register window), carried out on the device through the HOST_CPU_PORT
// table, so that either build of the module reaches the same registers with
// the same accesses: the image through its traps (Image/ImageTraps.h), the
// host build through an MmioTraps of its own over the shared object's code.
// The caller makes the range's pages fault (PhysicalMemory::ProtectForTraps).
//
// Plain moves and movs/stos/lods (with rep) are carried out. An access of
// 1, 2 or 4 bytes is one device access. An 8-byte one (a block copy's word
// loop) is two 4-byte accesses, low half first, as a bridge that splits a
// quadword for a device of 32-bit registers passes it on. An access that
// lies only partly in the range, a string run that leaves it, and an
// instruction that computes with the value (add [m], r) are not carried
// out: they fault as the module's own.
#pragma once

#include "Core/Efi.h"
#include "Image/InstructionDecoder.h"

#include <Host/HostCpuPort.h>

#include <csignal>
#include <cstdint>
#include <ucontext.h>
#include <vector>

namespace emu {

// Writes Value into the low Width bytes of general register Number (0-15)
// of Context, as the processor does: a 32-bit write clears the upper half,
// narrower ones keep the rest; HighByte writes bits 15:8.
void PutRegister(ucontext_t *Context, int Number, uint8_t Width, uint64_t Value, bool HighByte);

class MmioRanges {
public:
  void Add(uint64_t Base, uint64_t Size) { mRanges.push_back(Range{Base, Base + Size}); }
  bool Contains(uint64_t Address, uint64_t Length) const;
  bool Empty() const { return mRanges.empty(); }

  // Carries out D, a Load or Store at Rip, when every byte it reaches lies
  // in a range, and steps RIP past it; false, touching nothing, otherwise.
  bool Carry(HOST_CPU_PORT &Cpu, const DecodedInstruction &D, uint64_t Rip, ucontext_t *Context) const;

private:
  // movs, stos and lods: every element on the device side in a range, the
  // other side (movs) in RAM or SMRAM; a run of at most this many.
  static constexpr uint64_t kMaxStringElements = 1u << 22;
  bool CarryString(HOST_CPU_PORT &Cpu, const DecodedInstruction &D, uint64_t Rip, ucontext_t *Context) const;

  struct Range {
    uint64_t Low;
    uint64_t High;
  };
  std::vector<Range> mRanges;
};

// The host build's traps: loads and stores from code in [Low, High) into
// the ranges added. Registered as a fault resolver while it lives.
class MmioTraps {
public:
  MmioTraps(HOST_CPU_PORT &Cpu, uint64_t Low, uint64_t High);
  ~MmioTraps();
  MmioTraps(const MmioTraps &) = delete;
  MmioTraps &operator=(const MmioTraps &) = delete;

  void AddMmio(uint64_t Base, uint64_t Size) { mMmio.Add(Base, Size); }
  uint64_t Trapped() const { return mTrapped; }

private:
  static bool Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context);

  HOST_CPU_PORT &mCpu;
  uint64_t mLow;
  uint64_t mHigh;
  MmioRanges mMmio;
  uint64_t mTrapped = 0;
};

} // namespace emu
