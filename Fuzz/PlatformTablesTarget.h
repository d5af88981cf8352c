// FuzzPlatformTables' work on one input, callable from the fuzzer and from
// the tests that replay its corpus: one machine, reset to the input's tables,
// through load, End-of-DXE and ready-to-lock, then two software SMIs, one
// naming SMRAM and one a probe block in normal RAM.
//
// Each event is played and judged as `run` plays and judges it, and any
// finding stops the process with the report's lines. Invariants besides (a
// broken one stops the process):
//   - load, End-of-DXE and ready-to-lock succeed, the module never faults,
//     neither pool is corrupted, and the GCD map went back to the
//     boot-services pool;
//   - the SMRAM block is refused, and nothing is written;
//   - the probe is refused with nothing written, or accepted and comes back
//     as it was (Operation 1 stores nothing), with nothing else written.
#pragma once

#include "Core/Efi.h"
#include "PlatformTablesCase.h"

#include <array>

namespace emu::fuzz {

struct PlatformTablesOutcome {
  TablesReject Rejected = TablesReject::TooShort;
  PlatformTablesCase Case;
  EFI_STATUS Load = 0;
  EFI_STATUS SmramSmi = 0;
  EFI_STATUS ProbeSmi = 0;
  std::array<uint8_t, 36> ProbeAfter{};
};

PlatformTablesOutcome RunPlatformTablesInput(const uint8_t *Data, size_t Size);
// Opens the module (so its coverage counters are known from the start) and
// prints the input counts at exit.
void PreparePlatformTablesFuzzing();
// Ends the shared machine, so another can be built in this process.
void ReleasePlatformTablesMachine();

} // namespace emu::fuzz
