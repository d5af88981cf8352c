// The independent model of the buffer check as the sweeps ask it: the
// verdict on the 36-byte block at EBX, and the exact refusal line the module
// must print. Today it sits on Model/BufferRules, with the lines written out
// here; the model that takes the PlatformConfig and what the platform
// delivered, and gives the line itself, replaces AskModel's body alone.
#pragma once

#include "Config/PlatformConfig.h"

#include <cstdint>
#include <string>

namespace emu::tool {

// What the platform delivered before the SMI.
struct Delivered {
  bool EndOfDxe = false; // its snapshots were taken
  bool GcdMap = false;   // GetMemorySpaceMap answered at End-of-DXE
  bool ReadyToLock = false;
};

struct ModelAnswer {
  bool Accepted = false;
  bool LineKnown = true; // false: the model does not say what is printed
  std::string Line;      // the refusal line, without its newline; empty when accepted
};

ModelAnswer AskModel(const PlatformConfig &P, const Delivered &D, uint64_t Ebx);

} // namespace emu::tool
