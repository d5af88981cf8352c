// FuzzSwSmi's work on one input, callable from the fuzzer and from the tests
// that replay its corpus. One machine serves every input, since the handler
// keeps nothing between SMIs; each input raises one software SMI 0xE0.
//
// Each SMI is played and judged as `run` plays and judges the fourth event
// of a scenario after load, End-of-DXE and ready-to-lock: any finding stops
// the process with the report's lines. The judge's rules hold the status,
// the block's bytes, the variable and the pool to what the platform's rules
// and the driver ask. Besides, for every input that reaches the handler (a
// broken one stops the process): one handler answers, and nothing is
// written in SMRAM's tables, which the machine's store log leaves out.
#pragma once

#include "Core/Efi.h"
#include "SwSmiCase.h"

#include <array>
#include <optional>
#include <vector>

namespace emu::fuzz {

struct SwSmiOutcome {
  SwSmiReject Rejected = SwSmiReject::None;
  SwSmiCase Case;
  EFI_STATUS Status = 0;
  // The 36 bytes at EBX afterwards, for a block outside SMRAM.
  std::optional<std::array<uint8_t, kBlockSize>> After;
  // MovraBarHMBXCTL's data afterwards, when this SMI stored it.
  std::optional<std::vector<uint8_t>> Stored;
};

SwSmiOutcome RunSwSmiInput(const uint8_t *Data, size_t Size);
// Builds the shared machine (so the module's coverage counters are known
// from the start) and prints the input counts at exit.
void PrepareSwSmiFuzzing();
// Ends the shared machine, so another can be built in this process.
void ReleaseSwSmiMachine();

} // namespace emu::fuzz
