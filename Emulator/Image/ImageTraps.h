// The processor-facing instructions of the image, carried out when they
// fault in user mode: in/out at 8, 16 and 32 bits (immediate and DX forms)
// reach the I/O bus, loads and stores to a trapped MMIO range reach its
// device, cli/sti set the emulated interrupt flag and the patched pushfq
// reads it, cpuid answers from the machine's table where the kernel makes
// cpuid fault, and int3 is recorded as a breakpoint. Each goes through the
// same HOST_CPU_PORT table the host build's libraries call, so the bus, the
// devices, the trace and the clock see the same accesses from either build.
// A fault this does not recognise is left to the fault guard.
#pragma once

#include "Core/Efi.h"
#include "Image/MmioTraps.h"

#include <Host/HostCpuPort.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <ucontext.h>
#include <vector>

namespace emu {

class LoadedImage;

class ImageTraps {
public:
  // Code ranges are those of Image; Cpu carries the accesses out. While
  // traps live, cpuid faults on this thread where the kernel offers it (the
  // switch costs a model-specific register write, too dear per call); host
  // code that executes cpuid meanwhile gets the real answers.
  ImageTraps(HOST_CPU_PORT &Cpu, const LoadedImage &Image);
  // Code at [Low, High) that is not an image (tests run a few instructions).
  ImageTraps(HOST_CPU_PORT &Cpu, uint64_t Low, uint64_t High);
  ~ImageTraps();
  ImageTraps(const ImageTraps &) = delete;
  ImageTraps &operator=(const ImageTraps &) = delete;

  // Loads and stores from image code to [Base, Base + Size) are MMIO; the
  // caller makes the pages fault (PhysicalMemory::ProtectForTraps).
  void AddMmio(uint64_t Base, uint64_t Size);

  // True when this kernel can make cpuid fault in user mode; otherwise the
  // image sees the host's own answers.
  static bool CpuidFaulting();

  uint64_t Trapped() const { return mTrapped; }

private:
  static bool Resolve(void *Data, int Signal, siginfo_t *Info, ucontext_t *Context);
  static bool Name(void *Data, uint64_t Address, std::string &Out);
  bool Carry(int Signal, siginfo_t *Info, ucontext_t *Context);
  bool InCode(uint64_t Address) const;
  void Register();

  bool mCpuidFaulting = false;

  struct Range {
    uint64_t Low;
    uint64_t High;
  };
  HOST_CPU_PORT &mCpu;
  const LoadedImage *mImage = nullptr;
  Range mCode{0, 0};
  MmioRanges mMmio;
  uint64_t mTrapped = 0;
};

} // namespace emu
