// What one event wrote to emulated memory, held against the ranges it may
// write: normal RAM, the open bus and the platform's tables in SMRAM. The SMM
// pool is the module's own and is judged by its guards instead.
//
// RAM and the open bus are judged from the machine's log of the module's
// stores in the last event, unchanged values included (Machine::EventWrites);
// the tables and the image's pages, which the log does not cover, against a
// copy: only the pages the kernel says were written since Begin are
// compared, and those alone refreshed at the next Begin, so a quiet input
// pays for the few pages it wrote, not for SMRAM's size. Where the kernel
// does not track SMRAM, the whole copy is taken and compared.
// Every fuzz check goes through here, so the switch stays small. One watch
// at a time: each takes the kernel's reports.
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

  // Brings the copy of the SMRAM tables up to date, and takes the scratch
  // RAM as it is now as the reference for Release, unless Release has put
  // it back there already.
  void Begin();
  // What the last event stored outside every span of Allowed (Before empty),
  // and the bytes of the tables that differ from Begin's copy outside them.
  std::vector<MemoryChange> WrittenOutside(std::initializer_list<Span> Allowed) const;
  // Puts the scratch RAM of Written back as the reference had it and gives
  // back every open-bus page written, so that the next input starts from the
  // reference. Only Written's bytes and the open bus may have been written
  // since Begin.
  void Release(Span Written);
  // The machine was reset: SMRAM reads zero again, unwritten. Before the
  // next Begin.
  void Forget();

private:
  Machine &mMachine;
  // The scratch pages written before the reference; any other reads zero.
  std::map<uint64_t, std::vector<uint8_t>> mScratch;
  bool mKept = false;
  std::vector<uint8_t> mSmramTables;
  bool mCopied = false;
  // The pages of the copy that may hold anything but zeros.
  std::vector<uint64_t> mFilled;
  // The tables' pages written since Begin, as far as the scans have told.
  mutable std::vector<uint64_t> mWritten;
  // Adds what the kernel reports to mWritten, kept sorted; false where it
  // tracks nothing.
  bool Scan() const;
};

std::string FormatChanges(const std::vector<MemoryChange> &Changes);

} // namespace emu::fuzz
