// The open bus: an address that is neither RAM, SMRAM nor the host's reads
// all ones, and a write to it lands in a private copy. Rather than map some
// 1,800 pieces up front, the gaps are reserved with no access in a few
// mappings, and a page is backed with all ones on its first touch, by the
// SIGSEGV handler installed here or by any handler in front of it that calls
// HandleFault. Touched pages are recorded, so a reset costs what was touched,
// not the size of the address space.
//
// Under valgrind, whose default is to resume a faulting access with only the
// stack and frame registers current, the gaps are backed up front instead, as
// they are with ZULD_OPEN_BUS=eager in the environment.
//
// A page that something else protects in order to trap its accesses must be
// backed (Back) before it is protected: the handler here leaves faults on a
// backed page to the handler behind it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace emu::openbus {

struct Span {
  uint64_t Base;
  uint64_t End;
};

// Reserves every page of the gaps that the host leaves free, and installs the
// fault handler. Once per process; false, reserving nothing, when the
// all-ones backing cannot be made.
bool Reserve(std::initializer_list<Span> Gaps);

// The end of the reserved run that holds Address, or 0 when it is not open bus.
uint64_t RunEnd(uint64_t Address);

// False under valgrind: an access that faulted cannot be resumed exactly there.
bool FaultsResumeExactly();

// True when Page is open bus and backed (its accesses fault only for protection).
bool Backed(uint64_t Page);

// Backs every reserved page of [Address, End) now.
void Back(uint64_t Address, uint64_t End);

// For a SIGSEGV handler: backs the page at Address on its first touch and
// returns true (the access can be retried), or returns false when the fault
// is not one the open bus answers. Async-signal-safe.
bool HandleFault(uint64_t Address);

// Pages that hold a private copy: written since the last reset.
std::vector<uint64_t> WrittenPages();

// Every touched page reads all ones again and goes back to the reservation,
// but for the pages held: those stay backed as they are, with their
// protection (a trapped MMIO range, which a reset would otherwise hand back
// to the first-touch handler, losing its traps).
void Reset();
void Hold(uint64_t Base, uint64_t End);
void ReleaseHeld();

} // namespace emu::openbus
