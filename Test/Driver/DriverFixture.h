// Shared helpers for the driver's tests: the published values written out
// literally (so a wrong constant in the module cannot agree with itself), the
// console as text, request blocks, and ways to step into a running service
// the way another processor or a DMA engine could.
#pragma once

#include "Core/Guids.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace emu::drivertest {

// 0D092A65-A000-413B-A591-598120F152FB
inline constexpr EFI_GUID kServiceGuid = {0x0D092A65, 0xA000, 0x413B, {0xA5, 0x91, 0x59, 0x81, 0x20, 0xF1, 0x52, 0xFB}};
// ED32D533-99E6-4209-9CC0-2D72CDD998A7
inline constexpr EFI_GUID kVariableVendor = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
inline constexpr char16_t kVariableName[] = u"MovraBarHMBXCTL";
inline constexpr uint32_t kVariableAttributes = 6; // boot-service and runtime access, volatile
inline constexpr UINT8 kSwSmi = 0xE0;
inline constexpr size_t kBlockSize = 36;

inline constexpr char kStartLine[] = "MovraSmaConfigureSoftSmiHandler() : Start\n";
inline constexpr char kEndLine[] = "MovraSmaConfigureSoftSmiHandler() : End\n";
inline constexpr char kSetVariableLinePrefix[] = "MovraSmaConfigureSoftSmiHandler() : mSmmVariable->SmmSetVariable  Status  = ";

using Block = std::array<uint8_t, kBlockSize>;

// A block whose every byte differs, with the three interpreted fields set.
inline Block MakeBlock(uint32_t Operation, uint32_t BarHmbxCtl, uint32_t Status) {
  Block B;
  for (size_t N = 0; N < B.size(); ++N) {
    B[N] = uint8_t(0x40 + 3 * N);
  }
  std::memcpy(&B[4], &Operation, 4);
  std::memcpy(&B[8], &BarHmbxCtl, 4);
  std::memcpy(&B[20], &Status, 4);
  return B;
}

inline Block WithStatus(Block B, uint32_t Status) {
  std::memcpy(&B[20], &Status, 4);
  return B;
}

inline std::string ConsoleText(Machine &M, unsigned Uart = 0) {
  std::string Text;
  for (const UartByte &Byte : M.Devices().Uart(Uart).Transcript()) {
    Text.push_back(char(Byte.Value));
  }
  return Text;
}

inline size_t Occurrences(const std::string &Text, const std::string &What) {
  size_t Count = 0;
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) {
    ++Count;
  }
  return Count;
}

inline Block ReadBlock(Machine &M, uint64_t Address) {
  Block B{};
  EXPECT_TRUE(M.Memory().Read(Address, B.data(), B.size()));
  return B;
}

inline std::string Hex(const Block &B) {
  std::string Text;
  char Byte[4];
  for (uint8_t V : B) {
    std::snprintf(Byte, sizeof Byte, "%02X ", V);
    Text += Byte;
  }
  return Text;
}

// Places the block, names it in the CPU's RBX and raises the software SMI.
inline SmiResult RaiseWithBlock(Machine &M, uint64_t Address, const Block &B, UINTN Cpu = 1) {
  EXPECT_TRUE(M.Memory().Write(Address, B.data(), B.size()));
  EXPECT_TRUE(M.SetSavedRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, Address));
  return M.RaiseSwSmi(kSwSmi, Cpu);
}

// How many times a default machine calls a service through start-up,
// End-of-DXE and ready-to-lock: a fault meant for the first call inside an
// SMI is planned at the call after these.
inline uint32_t CallsBeforeFirstSmi(const std::string &Service) {
  Machine Probe;
  EXPECT_EQ(Probe.Load(), EFI_SUCCESS);
  EXPECT_EQ(Probe.SignalEndOfDxe(), EFI_SUCCESS);
  EXPECT_EQ(Probe.SignalReadyToLock(), EFI_SUCCESS);
  return uint32_t(Probe.Services().CallsOf(Service).size());
}

// The planned faults that never fired, one a line: a row that leaves one
// here passed without testing what it names.
inline std::string UnfiredFaults(Machine &M) {
  std::string Text;
  for (const FaultRule &R : M.Services().Unfired()) {
    Text += FaultRuleText(R) + "\n";
  }
  return Text;
}

// True when the address lies in the module's own image (code or data).
inline bool InModule(Machine &M, const void *Address) {
  Dl_info Mine{}, Theirs{};
  void *Entry = M.Symbol<void>("_ModuleEntryPoint");
  if (Entry == nullptr || Address == nullptr || dladdr(Entry, &Mine) == 0 || dladdr(Address, &Theirs) == 0) {
    return false;
  }
  return Mine.dli_fbase == Theirs.dli_fbase;
}

// Interfaces in the SMM protocol database that point into the module, or are
// installed under the module's service GUID.
inline std::vector<std::string> ModuleInterfaces(Machine &M) {
  std::vector<std::string> Found;
  for (const ProtocolDatabase::HandleRecord &H : M.Smm().Database().Handles()) {
    for (const ProtocolDatabase::Entry &E : H.Protocols) {
      if (SameGuid(E.Protocol, kServiceGuid) || InModule(M, E.Interface)) {
        Found.push_back(GuidName(E.Protocol));
      }
    }
  }
  return Found;
}

} // namespace emu::drivertest
