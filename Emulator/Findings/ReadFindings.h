// What the module's loads outside SMRAM during one event say about it. Three
// kinds of read are findings:
//   - a double fetch: in an SMI, a byte read twice, which the caller can
//     change between the two reads (device registers apart: reading one
//     again is polling);
//   - a read of the request block before SmmIsBufferOutsideSmmValid accepted
//     it: a load logged before the check returned TRUE for the whole block,
//     or in an SMI where it never did, whatever the order of the handler's
//     steps. The machine sees the check's entry and return (Machine/
//     BufferCheckWatch.h); for a module that names no such function, the
//     handler's request for its SMRAM copy (gSmst->SmmAllocatePool) stands
//     in for the check's answer;
//   - a read of memory that is neither the accepted block, nor a table the
//     platform handed over at the time (the service tables, the HOB list and
//     the memory attributes table while the platform boots: at load and
//     End-of-DXE; a GCD map in the event that returned it), nor a device.
#pragma once

#include "Record/RunResult.h"
#include "Record/Scenario.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {
class Machine;
struct ServiceCall;
} // namespace emu

namespace emu::tool {

struct MemorySpan {
  uint64_t Address = 0;
  uint64_t Size = 0;
  std::string Name;
};

// What the loads of one event are held against.
struct ReadRules {
  EventKind Kind = EventKind::Load;
  uint64_t Block = 0; // an SMI's request block (EBX), 0 for none
  // Where the block was accepted: the index of the first load after the
  // check's TRUE (never, for a module without one), or, where the check
  // cannot be watched, the Sequence of the call that showed it.
  bool ByCheck = false;
  std::optional<uint64_t> AcceptedAt;
  std::vector<MemorySpan> Tables;      // handed over for this event
  std::vector<MemorySpan> OtherTables; // handed over, but not for this event
  std::vector<MemorySpan> Devices;
};

// The rules for an event of machine M whose service calls were Calls.
ReadRules RulesFor(Machine &M, EventKind Kind, uint64_t Block, const std::vector<ServiceCall> &Calls);

// The findings, each kind in address order.
std::vector<ReadFinding> FindReadFindings(const ReadRules &Rules, const std::vector<ReadResult> &Reads);

// The event's loads in order, with each service's reads of what it was
// handed (Handed, oldest first) where the call fell among them.
std::vector<ReadResult> EventReadLog(Machine &M, const std::vector<HandedPointer> &Handed);

// "the module read ...", without the event.
std::string ReadFindingText(const ReadFinding &F);

} // namespace emu::tool
