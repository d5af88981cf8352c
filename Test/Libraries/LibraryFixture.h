// Fixture for the library tests: the module as a fresh load gives it, per
// test, and a recording processor behind the module's gHostCpuPort that
// answers like an empty machine (undriven ports read all ones) except where a
// test says otherwise, keeps the bytes sent to the first UART, and counts
// breakpoints.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/Efi.h"

#include <Host/HostCpuPort.h>
#include "Machine/ModuleImage.h"

namespace emu::test {

struct CpuAccess {
  enum KindType { IoRead, IoWrite, MmioRead, MmioWrite };
  KindType Kind;
  uint64_t Address;
  uint8_t Width;
  uint32_t Value;
  bool InterruptsEnabled;

  bool operator==(const CpuAccess &Other) const {
    return Kind == Other.Kind && Address == Other.Address && Width == Other.Width && Value == Other.Value &&
           InterruptsEnabled == Other.InterruptsEnabled;
  }
};

void PrintTo(const CpuAccess &Access, std::ostream *Out);

class RecordingCpu {
public:
  RecordingCpu();
  RecordingCpu(const RecordingCpu &) = delete;
  RecordingCpu &operator=(const RecordingCpu &) = delete;

  HOST_CPU_PORT *Port() { return &mPort; }

  // What reads answer: a port listed here gives its value, any other all ones.
  std::map<uint16_t, uint32_t> PortValues;
  std::map<uint64_t, uint32_t> MmioValues;
  std::map<uint32_t, HOST_CPUID_RESULT> CpuidLeaves;
  // CMOS cells behind index port 0x70 and data port 0x71.
  uint8_t Cmos[128];

  bool InterruptFlag = true;

  std::vector<CpuAccess> Accesses;
  std::vector<uint32_t> CpuidCalls;
  std::vector<bool> InterruptFlagWrites;
  std::vector<uint64_t> Breakpoints;
  unsigned DeadLoops = 0;
  // Bytes written to the transmit register of the UART at 0x3F8.
  std::string Console;

private:
  static UINT32 EFIAPI IoRead(VOID *Context, UINT16 Port, UINT8 Width);
  static VOID EFIAPI IoWrite(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  static UINT32 EFIAPI MmioRead(VOID *Context, UINT64 Address, UINT8 Width);
  static VOID EFIAPI MmioWrite(VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value);
  static VOID EFIAPI Cpuid(VOID *Context, UINT32 Leaf, UINT32 SubLeaf, HOST_CPUID_RESULT *Result);
  static VOID EFIAPI Breakpoint(VOID *Context, UINT64 ReturnAddress);
  static VOID EFIAPI DeadLoop(VOID *Context);
  static VOID EFIAPI SetInterruptFlag(VOID *Context, BOOLEAN Enabled);
  static BOOLEAN EFIAPI GetInterruptFlag(VOID *Context);

  HOST_CPU_PORT mPort;
  uint8_t mCmosIndex = 0;
  bool mFirstUartLatchOpen = false;
};

// The module for one test, through the emulator's own loader: its globals
// are put back to those of the load before the test starts.
class FreshModule {
public:
  FreshModule();
  ~FreshModule();
  FreshModule(const FreshModule &) = delete;
  FreshModule &operator=(const FreshModule &) = delete;

  // Throws when the module has no such symbol, so a test stops there rather
  // than call through a null pointer.
  void *Symbol(const char *Name) const;

  // A function of the module, typed from its declaration: Function<decltype(Name)>("Name").
  template <class FunctionType> FunctionType *Function(const char *Name) const { return reinterpret_cast<FunctionType *>(Symbol(Name)); }

  template <class Type> Type &Variable(const char *Name) const { return *static_cast<Type *>(Symbol(Name)); }

  // Points the module's gHostCpuPort at Cpu.
  void Attach(RecordingCpu &Cpu) const;

private:
  ModuleImage &mImage;
};

// The lines of a console transcript, each without its "\n"; a last line
// with no line end is kept as it is.
std::vector<std::string> ConsoleLines(const std::string &Console);

// Line is "ASSERT [ZuldMovraSmm] File(Line): Text" for some line number.
::testing::AssertionResult IsAssertionLine(const std::string &Line, const std::string &File, const std::string &Text);

#define MODULE_FUNCTION(Module, Name) ((Module).Function<decltype(Name)>(#Name))

class LibraryTest : public ::testing::Test {
protected:
  FreshModule Module;
  RecordingCpu Cpu;
};

} // namespace emu::test
