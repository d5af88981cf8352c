// One FuzzScenario input, decoded: a whole scenario (the platform, its
// faults and the events), as `run` plays it. The fuzz target, the corpus
// generator and the tool's from-fuzz converter all go through here.
//
// Input layout: three header bytes, then records of [tag][length, 2 bytes
// LE][payload]. A record's fields past its payload read 0; a length past the
// input is cut to it; an unknown tag is skipped. What the machine starts
// with stays unless a record replaces it.
//   [0]  processors: 0 keeps the machine's 4, N gives 1 + (N - 1) % 64
//   [1]  other drivers' protocols that are missing, a bit each: SmmBase2,
//        SmmAccess2, SwDispatch2, SmmCpu, SmmVariable, the pointer checker,
//        the operation protocol (bit 0 to 6)
//   [2]  bit 0 NMI masked at power-on, 1 no Super I/O, 2 the Super I/O
//        outside its configuration mode, 3 no register window function,
//        4 no CPU HOB
// Platform records (addresses and sizes 8 bytes LE):
//   Smram    descriptors of 32 bytes: cpuStart, physicalStart, size, state
//   CpuHob   sizeOfMemorySpace, sizeOfIoSpace
//   Cpuid    highest extended leaf (4), physical address bits (1)
//   Gcd      descriptors of 33 bytes: base, length, type (1), capabilities,
//            attributes
//   Mat      version (4), descriptorSize (2, 40 to 4096), reserved word (4),
//            then entries of 36 bytes: type (4), physicalStart,
//            virtualStart, pages, attribute
//   MatRaw   the table byte for byte (at most 4096)
//   Cmos     pairs of cell index (low 7 bits) and value
//   Uart     UART (bit 0), presence (0 present, 1 absent, 2 stuck), bit 0
//            FIFO, 1 FIFO enabled, 2 FIFO usable, LCR, divisor (2), what an
//            absent part reads
//   SuperIo  activate of devices 3 and 2, their bases (2 each)
//   Window   base register (4, low byte dropped), range and enable mirrors (4 each)
//   Decode   FIFO selector (1), decode pair (4)
//   Operation  what PerformOperation answers (8)
//   Fault    service (index into KnownServices()), protocol (0 none, N the
//            (N - 1)th of KnownGuidList()), bit 0 return NULL, call (2; 0
//            every call), status (8)
// Event records, in order (at most kMaxScenarioEvents):
//   Load, EndOfDxe, ReadyToLock   no payload
//   Smi      value, CPU, executing CPU (0xFF: the machine's default), block
//            (0 none, 1 at EBX, 2 at its own address), RBX (8), the
//            block's address (8, block 2 only), then the block's bytes (36
//            zero bytes when none are given)
//   Call     bit 0 a NULL This, bit 1 a NULL Result, Result before the call
//            (4, signed; 0x7A7A7A7A when left out)
// An event `run` would refuse (a second load, an SMI or call before the
// load, a processor above the count), and a load after ready-to-lock, which
// no platform makes, are dropped; a platform it would refuse
// (a register window over memory) rejects the input.
#pragma once

#include "Record/Scenario.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu::fuzz {

enum class ScenarioTag : uint8_t {
  Smram = 1,
  CpuHob,
  Cpuid,
  Gcd,
  Mat,
  MatRaw,
  Cmos,
  Uart,
  SuperIo,
  Window,
  Decode,
  Operation,
  Fault,
  Load = 0x20,
  EndOfDxe,
  ReadyToLock,
  Smi,
  Call,
  Check,
};

inline constexpr size_t kScenarioHeader = 3;
inline constexpr size_t kMaxScenarioEvents = 64;

enum class ScenarioReject : uint8_t { None, TooShort, WindowOverMemory, Refused };

const char *ScenarioRejectName(ScenarioReject Why);

// Why, when Reject is not None: the machine's own words for a refused scenario.
struct ScenarioDecode {
  ScenarioReject Reject = ScenarioReject::None;
  std::string Why;
};

// Every scenario decoded passes CheckScenario, or the input is rejected.
ScenarioDecode DecodeScenario(const uint8_t *Data, size_t Size, tool::Scenario &Out);

// The bytes that decode to S; what the encoding cannot say (labels, the
// name) is left out.
std::vector<uint8_t> EncodeScenario(const tool::Scenario &S);

} // namespace emu::fuzz
