// What one event wrote to emulated memory, held against the ranges it may
// write: normal RAM, the open bus and the platform's tables in SMRAM. The SMM
// pool is the module's own and is judged by its guards instead.
//
// Until the machine keeps a log of the module's writes this compares
// snapshots; every fuzz check goes through here, so the switch stays small.
#pragma once

#include "Machine/Machine.h"
#include "Memory/PhysicalMemory.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace emu::fuzz {

struct Span {
  uint64_t Base;
  uint64_t Length;
};

class WriteWatch {
public:
  explicit WriteWatch(Machine &M) : mMachine(M) {}

  // Takes the memory as it is now as the reference, unless Release has put
  // it back to the reference already.
  void Begin();
  // Bytes that differ from the reference outside every span of Allowed.
  std::vector<MemoryChange> WrittenOutside(std::initializer_list<Span> Allowed) const;
  // Puts the scratch RAM under Written back as the reference had it and
  // gives back every open-bus page written, so that the next input starts
  // from the reference and the snapshots stay small. Only scratch RAM and
  // the open bus may have been written since Begin.
  void Release(Span Written);

private:
  Machine &mMachine;
  MemorySnapshot mBefore;
  bool mKept = false;
  std::vector<uint8_t> mSmramTables;
};

std::string FormatChanges(const std::vector<MemoryChange> &Changes);

} // namespace emu::fuzz
