// A scenario as the tool reads it: the platform the module is loaded on, in
// the machine's own terms, and the ordered events played against it. Plain
// values only; the parser fills them from JSON, the runner plays them.
#pragma once

#include "Config/PlatformConfig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu::tool {

// The machine's normal RAM, as the memory map draws it.
struct RamRange {
  uint64_t Base = 0;
  uint64_t Size = 0;
};

// A UART's presence as a scenario and a report name it.
const char *UartPresenceName(UartPresence Presence);

enum class EventKind : uint8_t { Load, EndOfDxe, ReadyToLock, Smi, ServiceCall, BufferCheck };

const char *EventKindName(EventKind Kind);

// Bytes the scenario places in memory before an SMI.
struct BlockSetup {
  uint64_t Address = 0;
  bool Raw = false;           // given as raw bytes rather than fields
  std::vector<uint8_t> Bytes; // 36 bytes when built from fields
};

struct Event {
  EventKind Kind = EventKind::Load;
  std::string Label;
  std::string Pointer; // where in the scenario it was written

  // Software SMI.
  uint8_t Value = 0xE0;
  uint32_t Cpu = 0;
  std::optional<uint32_t> ExecutingCpu; // none: the machine's default
  uint64_t Rbx = 0;
  std::optional<BlockSetup> Block;

  // Controller service call.
  bool NullThis = false;
  bool NullResult = false;
  int32_t ResultBefore = 0x7A7A7A7A;

  // The module's buffer check asked directly, as a handler would ask it.
  uint64_t Address = 0;
  uint64_t Length = 0;
};

struct Scenario {
  std::string Name;
  std::string Description;
  std::string Source; // file name, or a label for built-in text
  PlatformConfig Platform;
  std::vector<Event> Events;
};

} // namespace emu::tool
