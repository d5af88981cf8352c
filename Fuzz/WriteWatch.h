// What one event wrote to emulated memory, held against the ranges it may
// write: normal RAM, the open bus and the platform's tables in SMRAM. The SMM
// pool is the module's own and is judged by its guards instead.
//
// RAM and the open bus are judged from the machine's log of the module's
// stores in the last event, unchanged values included (Machine::EventWrites);
// the tables, which the log does not cover, against a copy taken at Begin.
// Every fuzz check goes through here, so the switch stays small.
#pragma once

#include "Machine/Machine.h"
#include "Memory/PhysicalMemory.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace emu::fuzz {

struct Span {
  uint64_t Base;
  uint64_t Length;
};

class WriteWatch {
public:
  explicit WriteWatch(Machine &M) : mMachine(M) {}

  // Copies the SMRAM tables, and takes the scratch RAM as it is now as the
  // reference for Release, unless Release has put it back there already.
  void Begin();
  // What the last event stored outside every span of Allowed (Before empty),
  // and the bytes of the tables that differ from Begin's copy outside them.
  std::vector<MemoryChange> WrittenOutside(std::initializer_list<Span> Allowed) const;
  // Puts the scratch RAM of Written back as the reference had it and gives
  // back every open-bus page written, so that the next input starts from the
  // reference. Only Written's bytes and the open bus may have been written
  // since Begin.
  void Release(Span Written);

private:
  Machine &mMachine;
  // The scratch pages written before the reference; any other reads zero.
  std::map<uint64_t, std::vector<uint8_t>> mScratch;
  bool mKept = false;
  std::vector<uint8_t> mSmramTables;
};

std::string FormatChanges(const std::vector<MemoryChange> &Changes);

} // namespace emu::fuzz
