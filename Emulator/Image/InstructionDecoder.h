// Decodes, with Zydis, the x86-64 instructions the emulator carries out or
// logs when they fault in user mode: in/out (immediate and DX forms, 8, 16
// and 32 bits), cli, sti, cpuid, int3, every integer instruction with one
// memory operand whose address and width can be given (mov, movzx/movsx,
// immediate stores, read-modify-write forms, cmp, test, ...), call, jmp,
// push and pop through memory (the operand they name; the stack slot is not
// decoded), and movs/stos/lods/cmps/scas with or without rep. Anything else
// (x87, MMX, SSE and AVX operands, system instructions, ins/outs, bt with a
// register offset, an operand wider than 64 bits) decodes as Op::None and is
// left to the fault guard (or, for a watched store, stepped); so do the hint
// NOPs and prefetches (0F 0D, 0F 18-1F), which name memory but never reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ucontext.h>

namespace emu {

struct DecodedInstruction {
  enum class Op : uint8_t { None, In, Out, Cli, Sti, Cpuid, Load, Store, Int3 };
  enum class StringOp : uint8_t { None, Movs, Stos, Lods, Cmps, Scas };
  enum class Segment : uint8_t { None, Fs, Gs };

  Op What = Op::None;
  uint8_t Length = 0;
  uint8_t Width = 0; // bytes moved: 1, 2, 4 or 8 (a string op's element)

  // In/Out.
  bool PortInDx = false;
  uint8_t PortImmediate = 0;

  // Load/Store. Register numbers are 0-15 (rax, rcx, rdx, rbx, rsp, rbp,
  // rsi, rdi, r8-r15); with HighByte, 4-7 are ah, ch, dh, bh (bits 8-15 of 0-3).
  int Register = -1; // the data register; -1 for an immediate store or none
  bool HighByte = false;
  uint8_t DestinationWidth = 0; // of a load's register: 1, 2, 4 or 8 (movzx widens)
  uint32_t Immediate = 0;       // of a 64-bit store, sign-extended
  int Base = -1;                // -1: none
  int Index = -1;
  uint8_t Scale = 1;
  int64_t Displacement = 0;
  bool RipRelative = false; // Displacement is from the next instruction

  // A plain move, which a trap can carry out from these fields alone: a Load
  // puts the Width bytes read into Register (DestinationWidth, zero- or,
  // with SignExtends, sign-extended), a Store writes StoredValue, and
  // nothing else but RIP changes. Otherwise the instruction computes what
  // it moves (add [m], r; xchg; setcc; a string op, which also steps
  // RSI/RDI/RCX): only its address and width are known here.
  bool Plain = false;
  bool SignExtends = false;
  // A Store that reads memory first: the same Width bytes at its address
  // (add [m], r; xchg; cmpxchg), or for movs the element at SourceAddress;
  // a cmps, a Load, reads the element at SourceAddress before its own.
  bool AlsoLoads = false;
  // An fs or gs override (for movs, of its source: the destination is
  // always es). cs, ds, es and ss overrides decode as none.
  Segment Seg = Segment::None;
  uint8_t AddressWidth = 8; // 4 with an address-size prefix: the address wraps at 4 GiB

  // String ops: OperandAddress is the element at RDI (stos, movs, cmps,
  // scas) or RSI (lods) that the instruction is at now; with Repeat, RCX
  // elements remain (for cmps and scas, at most: repe and repne stop early),
  // each StringStep bytes after the last. cmps and scas are decoded for the
  // width and addresses they read; no trap carries them out.
  StringOp String = StringOp::None;
  bool Repeat = false;
};

// Available is how many bytes at Code may be read.
DecodedInstruction DecodeInstruction(const uint8_t *Code, size_t Available);

// False in a build made without the decoder (ZULD_DECODER=OFF), whose
// stand-in decodes nothing: every fault is then the guard's or, on watched
// memory, stepped; the image cannot run and the register window is not
// trapped.
bool DecoderPresent();

// General register Number (0-15) of a context the kernel saved.
uint64_t SavedRegister(const ucontext_t *Context, int Number);
// The address a Load or Store at Rip reaches.
uint64_t OperandAddress(const DecodedInstruction &D, uint64_t Rip, const ucontext_t *Context);
// The Width bytes a Store writes.
uint64_t StoredValue(const DecodedInstruction &D, const ucontext_t *Context);

// The element a movs or cmps reads at RSI, with its segment's base.
uint64_t SourceAddress(const DecodedInstruction &D, const ucontext_t *Context);
// How many elements a string op still moves: RCX with rep, else 1.
uint64_t StringCount(const DecodedInstruction &D, const ucontext_t *Context);
// +Width, or -Width when RFLAGS.DF is set.
int64_t StringStep(const DecodedInstruction &D, const ucontext_t *Context);

} // namespace emu
