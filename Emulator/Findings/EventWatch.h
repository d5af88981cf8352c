// What the module did during one event, as the security sweeps check it:
// its writes to memory outside SMRAM and the platform services it called.
// Every check goes through this one adapter:
//   - writes: the machine's log of the module's stores during the event
//     (the emulator's own are not in it; a store of the value already there
//     is);
//   - reads: the machine's log of the module's loads outside SMRAM;
//   - calls: the service gate's log after the event's first sequence number.
#pragma once

#include "Core/FaultPlan.h"
#include "Record/RunResult.h"

#include <cstdint>
#include <vector>

namespace emu {
class Machine;
} // namespace emu

namespace emu::tool {

struct WriteRange {
  uint64_t Address = 0;
  uint64_t Length = 0;
};

class EventWatch {
public:
  // Right before the event.
  void Begin(Machine &M);
  // Right after it; fills what the accessors return.
  void End(Machine &M);

  // Module writes outside SMRAM during the event, merged into ranges.
  const std::vector<WriteRange> &WritesOutsideSmram() const { return mWrites; }
  // Service calls of the event, in order.
  const std::vector<ServiceCall> &Calls() const { return mCalls; }
  // Module loads outside SMRAM during the event, in order.
  const std::vector<ReadResult> &Reads() const { return mReads; }
  bool Called(const char *Service) const;

private:
  uint32_t mEventsBefore = 0;
  uint64_t mFirstCall = 0;
  std::vector<WriteRange> mWrites;
  std::vector<ServiceCall> mCalls;
  std::vector<ReadResult> mReads;
};

// True when [Address, Address + Length) lies inside [Start, Start + Size).
bool WithinRange(uint64_t Address, uint64_t Length, uint64_t Start, uint64_t Size);

} // namespace emu::tool
