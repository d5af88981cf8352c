// An independent statement of the rules a buffer named from outside SMM must
// pass, for tests and fuzzers to hold the module's check against. Written
// from the rules, not from the module's code: it reads the platform as the
// emulator describes it (SMRAM map, CPU HOB and CPUID, GCD map, memory
// attributes table) together with what the platform delivered at load and at
// each event, and says what the check answers and the line it prints. Region
// arithmetic is done in 128 bits, so no end can wrap.
#pragma once

#include "Config/PlatformConfig.h"
#include "Core/FaultPlan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// Sizes are 128-bit so that a region given in pages (NumberOfPages x 4096)
// keeps its true size.
struct Region {
  uint64_t Start;
  unsigned __int128 Size;
  size_t Source = 0; // index in the platform's own list (GCD map, table entries)
};

// The state the check decides from, once the platform has been read.
struct BufferRuleInput {
  uint64_t MaximumAddress = 0; // highest address a buffer may include
  bool SmramMapKnown = true;   // false: every buffer is refused
  std::vector<Region> Smram;   // CpuStart, PhysicalSize; in reported order
  bool ReadyToLock = false;    // the late checks apply
  // Set when an input of the late checks was lost: from the lock on, every
  // buffer is refused with this reason.
  std::string LateChecksLost;
  // Locked before End-of-DXE has taken its snapshots: every buffer is
  // refused until it has.
  bool SnapshotPending = false;
  std::vector<Region> Untested;        // End-of-DXE snapshot
  std::vector<Region> ReadOnlyRuntime; // runtime code/data with the RO attribute
};

// What happened at one platform event, as the platform answered the module.
struct PlatformEvent {
  enum Kind { EndOfDxe, ReadyToLock } What;
  // The module's notification ran: false when the platform never made the
  // registration, or, for End-of-DXE, the notification made none of its calls.
  bool Ran = true;
  // End-of-DXE only. Each says whether the platform granted the call when it
  // was made; a call the module has no reason to make is not affected.
  bool GcdMap = true;             // gDS->GetMemorySpaceMap succeeded
  bool SnapshotAllocation = true; // the pool granted the untested-memory snapshot
  bool TableCopy = true;          // the pool granted the attributes-table copy
};

// What the platform delivered of what the module asked for at load, and the
// events signalled since, in order.
struct PlatformDelivery {
  // The access protocol was found, both GetCapabilities calls answered as
  // they should and the pool granted the copy. An empty map counts as none.
  bool SmramMap = true;
  bool EndOfDxeRegistered = true;
  bool ReadyToLockRegistered = true;
  std::vector<PlatformEvent> Events;
};

enum class BufferVerdict {
  Accepted,
  Overflow,
  NoSmramMap,
  Smram,
  LateChecksLost,
  NoSnapshotYet,
  Untested,
  ReadOnlyRuntime,
};

struct BufferRuling {
  BufferVerdict Verdict;
  size_t RegionIndex = 0; // which region refused it, in its list
  std::string Line;       // what the check prints; empty when accepted
};

// The address limit: the CPU HOB's SizeOfMemorySpace, else CPUID, else 36
// bits; never above 48 bits.
uint64_t AddressLimitFor(const PlatformConfig &Platform);
// GCD descriptors that are untested memory, in map order.
std::vector<Region> UntestedRegionsOf(const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &Gcd);
// The bytes of the attributes table as the platform publishes them. Past
// them the model reads zero, as the platform's fresh memory does; a header
// that claims entries beyond the table's slot is outside what it describes.
std::vector<uint8_t> AttributesTableBytes(const MemoryAttributesTableConfig &Table);
// The read-only runtime regions of a table; nullopt when the table is
// ignored as malformed (entries closer together than a descriptor).
std::optional<std::vector<Region>> ReadOnlyRuntimeRegionsOf(const std::vector<uint8_t> &TableBytes);
// Whether End-of-DXE asks the pool for the untested-memory snapshot and for
// the table copy on this platform.
bool AsksForSnapshot(const PlatformConfig &Platform);
bool AsksForTableCopy(const PlatformConfig &Platform);

// What the module learned from the platform, read from the service calls it
// made: those of the load, then those of each platform event in order. A
// call's answer counts as the module reads it (an error status is a failure,
// a warning a success), and a buffer as granted only when the pool really
// handed one out.
struct EventCalls {
  PlatformEvent::Kind What;
  std::vector<ServiceCall> Calls;
};
PlatformDelivery DeliveryFromCalls(const PlatformConfig &Platform, const std::vector<ServiceCall> &Load,
                                   const std::vector<EventCalls> &Events);

// The state after load and the delivered events.
BufferRuleInput RulesFor(const PlatformConfig &Platform, const PlatformDelivery &Delivered);

BufferRuling RuleOnBuffer(const BufferRuleInput &Input, uint64_t Buffer, uint64_t Length);
BufferRuling RuleOnBuffer(const PlatformConfig &Platform, const PlatformDelivery &Delivered, uint64_t Buffer, uint64_t Length);
const char *BufferVerdictName(BufferVerdict Verdict);

} // namespace emu
