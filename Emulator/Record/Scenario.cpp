#include "Record/Scenario.h"

namespace emu::tool {

const char *EventKindName(EventKind Kind) {
  switch (Kind) {
  case EventKind::Load: return "load";
  case EventKind::EndOfDxe: return "endOfDxe";
  case EventKind::ReadyToLock: return "readyToLock";
  case EventKind::Smi: return "smi";
  case EventKind::ServiceCall: return "serviceCall";
  case EventKind::BufferCheck: return "bufferCheck";
  }
  return "?";
}

const char *UartPresenceName(UartPresence Presence) {
  switch (Presence) {
  case UartPresence::Present: return "present";
  case UartPresence::Absent: return "absent";
  case UartPresence::Stuck: return "stuck";
  }
  return "?";
}

} // namespace emu::tool
