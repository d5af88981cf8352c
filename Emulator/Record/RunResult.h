// What one run of a scenario observed: the runner fills it, the text and
// JSON reports print it. Nothing here refers to the emulated machine.
#pragma once

#include "Findings/ModelAnswer.h"
#include "Findings/Finding.h"
#include "Record/Scenario.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emu::tool {

// A named slice of the request block, for marking what changed.
struct BlockField {
  const char *Name; // "Operation", or "bytes 0-3" for uninterpreted ones
  const char *Key;  // "operation", "bytes0to3": the JSON report's name
  size_t Offset;
  size_t Size;
  bool Interpreted;
};

// The 36-byte layout, plus "tail" for raw bytes beyond it.
std::vector<BlockField> BlockFields(size_t Length);

struct BlockSnapshot {
  uint64_t Address = 0;
  std::vector<uint8_t> Before;
  std::vector<uint8_t> After;
  bool Placed = false;  // the scenario wrote the bytes before the SMI
  bool Written = false; // the module stored into the 36 bytes, changing them or not
  // Where part of the block keeps nothing (the register window, the open
  // bus): the block as the module left it, its stores there laid over
  // Before. Empty when all of it is RAM.
  std::vector<uint8_t> Stored;

  bool FieldChanged(const BlockField &Field) const;
  bool Changed() const { return Before != After; }
  // "rewritten", "written back (unchanged)" or "untouched".
  const char *Verdict() const;
};

// One store the module made outside SMRAM.
struct WriteResult {
  uint64_t Address = 0;
  unsigned Width = 0; // bytes, 1 to 8
  uint64_t Value = 0;
};

// One load the module made outside SMRAM.
struct ReadResult {
  uint64_t Address = 0;
  unsigned Width = 0; // bytes, 1 to 8
  uint64_t Value = 0;
  uint64_t Calls = 0; // service calls logged before it
  std::string Service = {}; // a platform service's read of what it was handed; empty: the module's own load
};

// A pointer argument of a service that reached memory outside SMRAM.
struct HandedResult {
  std::string Service;
  std::string Argument;
  uint64_t Address = 0;
  uint64_t Length = 0;
};

enum class ReadFindingKind { DoubleFetch, BeforeAccepted, NeverHandedOver };

// A run of bytes read in a way the module must not read.
struct ReadFinding {
  ReadFindingKind Kind = ReadFindingKind::NeverHandedOver;
  uint64_t Address = 0;
  uint64_t Length = 0;
  unsigned Times = 1;    // a double fetch: the most reads of one of its bytes
  bool Accepted = false; // read before acceptance: the block was accepted later
  std::string Table;     // never handed over: the platform table it lies in, and when that is handed over
  std::string Through;   // a service that made some of the reads
};

// One platform service the module called, as the service gate logged it.
struct CallResult {
  std::string Service;
  std::string Protocol; // empty when the call names none
  uint64_t Status = 0;
  bool Injected = false; // the status came from the scenario's faults
};

// A library constructor's status at load, in start-up order.
struct ConstructorResult {
  std::string Function;
  uint64_t Status = 0;
};

struct VariableResult {
  std::string Name;
  std::string Guid;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

struct EventResult {
  size_t Index = 0; // from 1
  EventKind Kind = EventKind::Load;
  std::string Label;
  std::string Pointer;
  bool Ran = false;
  std::string Note; // why it did not run, or what happened instead of a status
  std::optional<uint64_t> Status;

  std::vector<std::string> Console; // lines that appeared on the first UART during the event
  unsigned ConsoleUart = 0;         // the UART they are from: 1 while the first has shown nothing
  std::vector<std::string> Assertions;

  // smi
  uint8_t Value = 0;
  uint32_t Cpu = 0;
  std::optional<uint32_t> ExecutingCpu; // when the scenario named it
  uint64_t Rbx = 0;
  bool Handled = false; // a handler was registered for the value
  bool Faulted = false; // the module faulted or hung during it: no status
  std::optional<BlockSnapshot> Block;
  // Bytes of SMM pool the event left allocated beyond what it found.
  int64_t PoolChange = 0;
  // Heap corruption and frees of what no pool handed out, in this event.
  std::vector<std::string> PoolProblems;
  // The variables as the event left them, when it called SmmSetVariable.
  std::vector<VariableResult> VariablesAfter;
  // SMI 0xE0: what the model of the platform's rules answers for the block
  // at EBX at this moment, from what the platform gave the module so far.
  std::optional<ModelAnswer> Model;

  // load: each library constructor's status, as far as start-up got
  std::vector<ConstructorResult> Constructors;

  // serviceCall
  bool NullThis = false;
  bool NullResult = false;
  bool ProtocolFound = false;
  int32_t ResultBefore = 0;
  int32_t ResultAfter = 0;

  size_t TraceFirst = 0; // records [TraceFirst, TraceEnd) of the run's trace
  size_t TraceEnd = 0;
  uint64_t TraceDropped = 0; // accesses of this event beyond the recording cap

  // The module's stores outside SMRAM during the event, in order, and those
  // of them that lie outside the SMI's request block (all, for other events).
  std::vector<WriteResult> Writes;
  std::vector<WriteResult> Findings;
  uint64_t WritesDropped = 0; // beyond the log's bound
  // Its loads outside SMRAM, in order, and what they show.
  std::vector<ReadResult> Reads; // the module's loads, with the services' reads of what it handed them where they fell
  std::vector<HandedResult> Handed;
  std::vector<ReadFinding> ReadFindings;
  uint64_t ReadsDropped = 0;
  std::vector<CallResult> Calls;
  // Set when the watchdog ended the event: why, and where the module was.
  std::string Hang;

  // How long the event took on the machine's virtual clock (device time:
  // port and MMIO accesses, the UARTs' line), and, for an SMI, whether that
  // is past the budget the run was given.
  uint64_t DurationNs = 0;
  bool OverBudget = false;
  // Registrations a failed load left pointing into its image, and calls
  // into it that were refused: the module's own, and apart from them those
  // an injected failure left (a cancellation the platform refused).
  std::vector<std::string> Leftovers;
  std::vector<std::string> InjectedLeftovers;
};

struct UartResult {
  uint16_t Base = 0;
  std::string State; // present, absent, stuck
  std::string Text;
  std::vector<std::string> LineSettings; // of the bytes that reached the line
  std::string Current;                   // programmed at the end
  bool KeptPowerOn = false;              // Current is what the part powered on with
  size_t LostBytes = 0;
  size_t DroppedBytes = 0;
  size_t NotSentBytes = 0;
  size_t MaskedBytes = 0; // shifted out under break
  // Breaks, accesses that reached no device, bytes beyond the transcript.
  std::vector<std::string> Notes;
  // The part answered at its own base to every access of its range, so the
  // console could program it; then its registers as the run left them.
  bool Reached = false;
  uint8_t Lcr = 0;
  uint16_t Divisor = 0;
  uint8_t LastFcr = 0;
  bool FifosEnabled = false;
};

// A way the module drove the board otherwise than its serial decode and
// console ask: the rule ("decode", "superio", "level-reads", "cmos",
// "console").
struct DepartureResult {
  std::string Rule;
  std::string Text;
};

struct TraceLine {
  std::string Text; // as a bus analyser shows it
  uint64_t TimeNs = 0;
  std::string Kind; // in, out, mmio-rd, mmio-wr, cpuid, ...
  unsigned Width = 0;
  uint64_t Address = 0;
  uint32_t Value = 0;
  size_t Event = 0; // the event (from 1) that made it
};

struct RunResult {
  std::string Name;
  std::string Source;
  std::string Description;
  uint32_t MessageLevel = 0;
  uint32_t Baud = 0;
  // The module that ran: the host build, or the image with its file's hash.
  bool ModuleIsImage = false;
  std::string ModulePath;
  std::string ModuleSha256;
  std::string StoreLog;                // where the stores came from: "compiler hooks", "page faults", ...
  std::string DirtyPages;              // how written pages were known
  std::optional<uint64_t> SmiBudgetNs; // --smi-budget: a longer SMI is a finding

  std::vector<EventResult> Events;
  std::vector<VariableResult> Variables;
  UartResult Uarts[2];
  bool TranscriptsDiffer = false;
  std::vector<std::string> Assertions;
  std::vector<std::string> DeviceNotes;
  std::vector<DepartureResult> Departures;
  int64_t PoolBalance = 0; // bytes of SMM pool still allocated at the end
  bool PoolKnown = false;

  // False where a faulting store cannot be resumed (valgrind): the writes
  // are then the bytes that changed, and an unchanged value is not seen.
  bool WritesExact = true;
  // False where loads are not watched (valgrind, ZULD_WRITE_LOG or ZULD_READ_LOG off).
  bool ReadsWatched = true;

  // What the judge found: every class, events in order, then the run's own.
  std::vector<Finding> Findings;

  bool TraceOn = false;
  std::vector<TraceLine> Trace;
  uint64_t TraceDropped = 0;
  uint64_t TraceCap = 0;
};

// One line per stored UART line; a trailing partial line counts as a line.
std::vector<std::string> SplitLines(const std::string &Text);

std::string Hex(uint64_t Value, int Digits = 0);
// Virtual-clock time: "850 ns", "12.3 us", "4.56 ms".
std::string DurationText(uint64_t Ns);
std::string HexBytes(const std::vector<uint8_t> &Bytes, size_t Offset, size_t Size);
std::string GuidText(const uint8_t Bytes[16]);
std::string Utf16ToUtf8(const std::u16string &Text);

} // namespace emu::tool
