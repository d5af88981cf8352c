// Decodes the few x86-64 instructions the emulator carries out when they
// fault in user mode: in/out (immediate and DX forms), cli, sti, cpuid, and
// the mov forms a compiler emits for a plain or volatile load or store of up
// to 64 bits (mov r/m, movzx, mov of an immediate). Anything else, and any
// form with a segment override or an address-size prefix, decodes as
// Op::None and is left to the fault guard (or, for a watched store, stepped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ucontext.h>

namespace emu {

struct DecodedInstruction {
  enum class Op : uint8_t { None, In, Out, Cli, Sti, Cpuid, Load, Store };
  Op What = Op::None;
  uint8_t Length = 0;
  uint8_t Width = 0; // bytes moved: 1, 2, 4 or 8

  // In/Out.
  bool PortInDx = false;
  uint8_t PortImmediate = 0;

  // Load/Store. Register numbers are 0-15 (rax, rcx, rdx, rbx, rsp, rbp,
  // rsi, rdi, r8-r15); with HighByte, 4-7 are ah, ch, dh, bh (bits 8-15 of 0-3).
  int Register = -1; // the data register; -1 for an immediate store
  bool HighByte = false;
  uint8_t DestinationWidth = 0; // of a load's register: 1, 2, 4 or 8 (movzx widens)
  uint32_t Immediate = 0;       // of a 64-bit store, sign-extended
  int Base = -1;                // -1: none
  int Index = -1;
  uint8_t Scale = 1;
  int64_t Displacement = 0;
  bool RipRelative = false; // Displacement is from the next instruction
};

// Available is how many bytes at Code may be read.
DecodedInstruction DecodeInstruction(const uint8_t *Code, size_t Available);

// General register Number (0-15) of a context the kernel saved.
uint64_t SavedRegister(const ucontext_t *Context, int Number);
// The address a Load or Store at Rip reaches.
uint64_t OperandAddress(const DecodedInstruction &D, uint64_t Rip, const ucontext_t *Context);
// The Width bytes a Store writes.
uint64_t StoredValue(const DecodedInstruction &D, const ucontext_t *Context);
// Puts the Width bytes a Load read into its register as the processor
// does: a 32-bit destination clears the upper half, narrower ones keep it.
void LoadInto(const DecodedInstruction &D, ucontext_t *Context, uint64_t Value);

} // namespace emu
