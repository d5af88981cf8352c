// A machine with the module loaded, the buffer check called directly, and
// the refusal lines it is expected to print on the console.
#pragma once

#include "Core/Guids.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace emu::bufval {

using CheckFn = BOOLEAN EFIAPI(EFI_PHYSICAL_ADDRESS, UINT64);

inline constexpr uint64_t kSmramBase = PhysicalMemory::kSmramBase;
inline constexpr uint64_t kSmramSize = PhysicalMemory::kSmramEnd - PhysicalMemory::kSmramBase;
inline constexpr uint64_t kUntestedBase = layout::kUntestedBase;
inline constexpr uint64_t kUntestedSize = layout::kUntestedEnd - layout::kUntestedBase;
inline constexpr uint64_t kGcdUntested = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED;
inline constexpr uint64_t kGcdTested = kGcdUntested | EFI_MEMORY_TESTED;

// %lx as the console prints it: the kit's digits, no leading zeros.
inline std::string Hex(uint64_t Value) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  do {
    Out.insert(Out.begin(), Digits[Value & 0xF]);
    Value >>= 4;
  } while (Value != 0);
  return "0x" + Out;
}

inline std::string BufferText(uint64_t Buffer, uint64_t Length) { return "Buffer (" + Hex(Buffer) + ") - Length (" + Hex(Length) + ")"; }

inline std::string OverflowLine(uint64_t Buffer, uint64_t Length, uint64_t Max) {
  return "SmmIsBufferOutsideSmmValid: Overflow: " + BufferText(Buffer, Length) + ", MaximumSupportAddress (" + Hex(Max) + ")\n";
}

inline std::string OverlapLines(uint64_t Buffer, uint64_t Length, uint64_t CpuStart, uint64_t PhysicalSize) {
  return "SmmIsBufferOutsideSmmValid: Overlap: " + BufferText(Buffer, Length) + ", " + "CpuStart (" + Hex(CpuStart) + ") - PhysicalSize (" +
         Hex(PhysicalSize) + ")\n";
}

inline std::string UntestedLine(uint64_t Buffer, uint64_t Length) {
  return "SmmIsBufferOutsideSmmValid: In Untested Memory Region: " + BufferText(Buffer, Length) + "\n";
}

inline std::string RuntimeLine(uint64_t Buffer, uint64_t Length) {
  return "SmmIsBufferOutsideSmmValid: In RuntimeCode Region: " + BufferText(Buffer, Length) + "\n";
}

// The line of a refusal that holds for every buffer, naming what is missing.
inline std::string RefusedLine(const std::string &Missing, uint64_t Buffer, uint64_t Length) {
  return "SmmIsBufferOutsideSmmValid: " + Missing + ": " + BufferText(Buffer, Length) + " refused\n";
}

inline std::string NoMapLine(uint64_t Buffer, uint64_t Length) { return RefusedLine("No SMRAM map", Buffer, Length); }

inline EFI_GCD_MEMORY_SPACE_DESCRIPTOR Gcd(uint64_t Base, uint64_t Length, EFI_GCD_MEMORY_TYPE Type, uint64_t Capabilities) {
  return EFI_GCD_MEMORY_SPACE_DESCRIPTOR{Base, Length, Capabilities, 0, Type, nullptr, nullptr};
}

inline EFI_MEMORY_DESCRIPTOR MatEntry(uint32_t Type, uint64_t Start, uint64_t Pages, uint64_t Attribute) {
  return EFI_MEMORY_DESCRIPTOR{Type, Start, 0, Pages, Attribute};
}

struct Verdict {
  bool Accepted = false;
  std::string Output; // what the console took during the call
};

class Rig {
public:
  explicit Rig(const PlatformConfig &Config = PlatformConfig()) : M(Config) {}

  // Console text from Mark on; moves Mark to the end.
  std::string TextSince(size_t &Mark) {
    std::string All = M.Devices().Uart(0).Text();
    std::string Tail = All.substr(std::min(Mark, All.size()));
    Mark = All.size();
    return Tail;
  }

  std::string Console() { return M.Devices().Uart(0).Text(); }

  Verdict Check(uint64_t Buffer, uint64_t Length) {
    CheckFn *Fn = M.Symbol<CheckFn>("SmmIsBufferOutsideSmmValid");
    size_t Mark = Console().size();
    BOOLEAN Result = FALSE;
    EXPECT_TRUE(M.Call([&] { Result = Fn(Buffer, Length); })) << M.ModuleFault().value_or("");
    return Verdict{Result != FALSE, TextSince(Mark)};
  }

  // The verdict alone, for sweeps that would otherwise copy the transcript per call.
  bool Accepts(uint64_t Buffer, uint64_t Length) {
    CheckFn *Fn = M.Symbol<CheckFn>("SmmIsBufferOutsideSmmValid");
    BOOLEAN Result = FALSE;
    EXPECT_TRUE(M.Call([&] { Result = Fn(Buffer, Length); }));
    return Result != FALSE;
  }

  template <class T> T &Global(const char *Name) {
    T *Pointer = M.Symbol<T>(Name);
    EXPECT_NE(Pointer, nullptr) << Name;
    return *Pointer;
  }

  uint64_t Max() { return Global<UINT64>("mSmmMemLibInternalMaximumSupportAddress"); }

  Machine M;
};

inline bool InSmram(const void *Pointer) {
  uint64_t A = reinterpret_cast<uint64_t>(Pointer);
  return A >= PhysicalMemory::kSmramBase && A < PhysicalMemory::kSmramEnd;
}

} // namespace emu::bufval
