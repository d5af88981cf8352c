// A scenario as the tool reads it: the platform the module is loaded on and
// the ordered events played against it. Plain values only; the runner maps
// them onto the emulated machine, the parser fills them from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu::tool {

struct SmramRange {
  uint64_t PhysicalStart = 0;
  uint64_t CpuStart = 0;
  uint64_t Size = 0;
  uint64_t State = 0;
};

struct RamRange {
  uint64_t Base = 0;
  uint64_t Size = 0;
};

struct CpuHobSetup {
  uint8_t SizeOfMemorySpace = 0;
  uint8_t SizeOfIoSpace = 16;
};

struct CpuidSetup {
  uint32_t MaxExtendedLeaf = 0x80000008;
  uint8_t PhysicalAddressBits = 39;
};

struct GcdEntry {
  uint64_t Base = 0;
  uint64_t Length = 0;
  uint32_t Type = 0;  // EFI_GCD_MEMORY_TYPE
  uint64_t Capabilities = 0;
  uint64_t Attributes = 0;
};

struct MatEntry {
  uint32_t Type = 0;  // EFI_MEMORY_TYPE
  uint64_t PhysicalStart = 0;
  uint64_t VirtualStart = 0;
  uint64_t Pages = 0;
  uint64_t Attribute = 0;
};

struct MemoryAttributesTableSetup {
  uint32_t Version = 1;
  uint32_t DescriptorSize = 48;
  uint32_t Reserved = 0;
  std::vector<MatEntry> Entries;
};

enum class UartState : uint8_t { Present, Absent, Stuck };

struct UartSetup {
  uint16_t Base = 0;
  UartState State = UartState::Present;
  bool HasFifo = true;
  uint8_t Lcr = 0x00;
  uint16_t Divisor = 0;
  bool FifoEnabled = false;  // FCR bit 0 at power-on
  bool FifoUsable = true;    // false: IIR bits 7:6 read 10 with the FIFOs on
  uint8_t AbsentReads = 0xFF;  // what an absent part's ports read
};

struct SuperIoSetup {
  bool Present = true;
  uint8_t Ldn3Activate = 0x00;
  uint8_t Ldn2Activate = 0x00;
  uint16_t Ldn3Base = 0x3F8;
  uint16_t Ldn2Base = 0x2F8;
};

struct RegisterWindowSetup {
  bool Present = true;
  uint32_t Base = 0xFD000000;
  uint32_t RangeMirror = 0;
  uint32_t EnableMirror = 0;
};

struct OperationProtocolSetup {
  bool Present = true;
  uint64_t Returns = 0;  // what PerformOperation answers
};

struct VariableServiceSetup {
  bool Present = true;
  std::optional<uint64_t> SetVariableStatus;  // every SmmSetVariable fails with it
};

struct ProtocolsSetup {
  bool SmmBase2 = true;
  bool SmmAccess2 = true;
  bool SwDispatch2 = true;
  bool SmmCpu = true;
  bool PointerChecker = true;
  OperationProtocolSetup Operation;
  VariableServiceSetup Variable;
};

struct FaultSetup {
  std::string Service;   // "gSmst->SmmLocateProtocol", as the machine names it
  uint32_t Call = 0;     // 0: every call; N: only the Nth
  uint64_t Status = 0;
  std::string Protocol;  // count and fail only calls naming this protocol
  bool ReturnNull = false;
  std::string Pointer;
};

// Defaults here are a bare minimum; a scenario is read on top of the
// machine's own defaults (see MachineDefaults in the runner).
struct PlatformSetup {
  uint32_t Cpus = 1;
  std::vector<SmramRange> Smram;
  std::optional<CpuHobSetup> CpuHob;
  CpuidSetup Cpuid;
  std::vector<GcdEntry> Gcd;
  std::optional<MemoryAttributesTableSetup> MemoryAttributesTable;
  // CMOS cell index -> value; cells not named read the machine's default.
  std::vector<std::pair<uint8_t, uint8_t>> Cmos;
  uint8_t FifoSelector = 0;
  uint32_t DecodePair = 0;  // the LPC decode pair at power-on
  UartSetup Uarts[2] = {{0x3F8}, {0x2F8}};
  SuperIoSetup SuperIo;
  RegisterWindowSetup Window;
  ProtocolsSetup Protocols;
  std::vector<FaultSetup> Faults;
};

enum class EventKind : uint8_t { Load, EndOfDxe, ReadyToLock, Smi, ServiceCall };

const char *EventKindName(EventKind Kind);

// Bytes the scenario places in memory before an SMI.
struct BlockSetup {
  uint64_t Address = 0;
  bool Raw = false;            // given as raw bytes rather than fields
  std::vector<uint8_t> Bytes;  // 36 bytes when built from fields
};

struct Event {
  EventKind Kind = EventKind::Load;
  std::string Label;
  std::string Pointer;  // where in the scenario it was written

  // Software SMI.
  uint8_t Value = 0xE0;
  uint32_t Cpu = 0;
  std::optional<uint32_t> ExecutingCpu;  // none: the machine's default
  uint64_t Rbx = 0;
  std::optional<BlockSetup> Block;

  // Controller service call.
  bool NullThis = false;
  bool NullResult = false;
  int32_t ResultBefore = 0x7A7A7A7A;
};

struct Scenario {
  std::string Name;
  std::string Description;
  std::string Source;  // file name, or a label for built-in text
  PlatformSetup Platform;
  std::vector<Event> Events;
};

} // namespace emu::tool
