// The trap decoder on byte sequences: each form it carries out or logs, with
// its length, width and operand, the address it reaches from saved registers,
// and the forms it must leave to the fault guard.
#include "Image/InstructionDecoder.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <vector>

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;
using Op = DecodedInstruction::Op;
using Seg = DecodedInstruction::Segment;
using Str = DecodedInstruction::StringOp;

TEST(InstructionDecoder, EachFormDecodesToItsOperationWidthAndOperand) {
  struct Row {
    const char *Form;
    Bytes Code;
    Op What = Op::None;
    uint8_t Length = 0;
    uint8_t Width = 0;
    bool Plain = false;
    bool AlsoLoads = false;
    int Register = -1;
    bool HighByte = false;
    int Base = -1;
    int Index = -1;
    bool Rip = false;
    Seg Segment = Seg::None;
    Str String = Str::None;
    bool Repeat = false;
    bool PortInDx = false;
  };
  const Row Rows[] = {
      // Ports. With 66 and REX.W together REX.W sets the operand size: 32 bits.
      {.Form = "in al, imm8", .Code = {0xE4, 0x80}, .What = Op::In, .Length = 2, .Width = 1},
      {.Form = "in ax, dx", .Code = {0x66, 0xED}, .What = Op::In, .Length = 2, .Width = 2, .PortInDx = true},
      {.Form = "out dx, eax", .Code = {0xEF}, .What = Op::Out, .Length = 1, .Width = 4, .PortInDx = true},
      {.Form = "66 REX.W in eax, imm8", .Code = {0x66, 0x48, 0xE5, 0x80}, .What = Op::In, .Length = 4, .Width = 4},
      {.Form = "66 REX.W out dx, eax", .Code = {0x66, 0x48, 0xEF}, .What = Op::Out, .Length = 3, .Width = 4, .PortInDx = true},
      {.Form = "REX.W in eax, dx", .Code = {0x48, 0xED}, .What = Op::In, .Length = 2, .Width = 4, .PortInDx = true},
      {.Form = "cli", .Code = {0xFA}, .What = Op::Cli, .Length = 1},
      {.Form = "sti", .Code = {0xFB}, .What = Op::Sti, .Length = 1},
      {.Form = "cpuid", .Code = {0x0F, 0xA2}, .What = Op::Cpuid, .Length = 2},
      {.Form = "int3", .Code = {0xCC}, .What = Op::Int3, .Length = 1},
      // Plain moves.
      {.Form = "mov eax, [rcx]", .Code = {0x8B, 0x01}, .What = Op::Load, .Length = 2, .Width = 4, .Plain = true, .Register = 0, .Base = 1},
      {.Form = "mov [rcx], edx", .Code = {0x89, 0x11}, .What = Op::Store, .Length = 2, .Width = 4, .Plain = true, .Register = 2, .Base = 1},
      {.Form = "mov eax, [r8+0x10]",
       .Code = {0x41, 0x8B, 0x40, 0x10},
       .What = Op::Load,
       .Length = 4,
       .Width = 4,
       .Plain = true,
       .Register = 0,
       .Base = 8},
      {.Form = "mov eax, [rip+d32]",
       .Code = {0x8B, 0x05, 1, 2, 3, 4},
       .What = Op::Load,
       .Length = 6,
       .Width = 4,
       .Plain = true,
       .Register = 0,
       .Rip = true},
      {.Form = "mov r9d, [rax+rbx*4+d32]",
       .Code = {0x44, 0x8B, 0x8C, 0x98, 1, 2, 3, 4},
       .What = Op::Load,
       .Length = 8,
       .Width = 4,
       .Plain = true,
       .Register = 9,
       .Base = 0,
       .Index = 3},
      {.Form = "mov dword [rcx], imm32",
       .Code = {0xC7, 0x01, 1, 2, 3, 4},
       .What = Op::Store,
       .Length = 6,
       .Width = 4,
       .Plain = true,
       .Base = 1},
      {.Form = "mov word [rcx], imm16",
       .Code = {0x66, 0xC7, 0x01, 1, 2},
       .What = Op::Store,
       .Length = 5,
       .Width = 2,
       .Plain = true,
       .Base = 1},
      {.Form = "mov qword [rcx], imm32",
       .Code = {0x48, 0xC7, 0x01, 1, 2, 3, 4},
       .What = Op::Store,
       .Length = 7,
       .Width = 8,
       .Plain = true,
       .Base = 1},
      {.Form = "mov byte [rcx], ah",
       .Code = {0x88, 0x21},
       .What = Op::Store,
       .Length = 2,
       .Width = 1,
       .Plain = true,
       .Register = 4,
       .HighByte = true,
       .Base = 1},
      {.Form = "mov ch, [rbx]",
       .Code = {0x8A, 0x2B},
       .What = Op::Load,
       .Length = 2,
       .Width = 1,
       .Plain = true,
       .Register = 5,
       .HighByte = true,
       .Base = 3},
      // With REX, register 6 of a byte store is sil, not dh.
      {.Form = "mov byte [rdx], sil",
       .Code = {0x40, 0x88, 0x32},
       .What = Op::Store,
       .Length = 3,
       .Width = 1,
       .Plain = true,
       .Register = 6,
       .Base = 2},
      {.Form = "mov [rsi-8], r9",
       .Code = {0x4C, 0x89, 0x4E, 0xF8},
       .What = Op::Store,
       .Length = 4,
       .Width = 8,
       .Plain = true,
       .Register = 9,
       .Base = 6},
      {.Form = "movzx eax, word [rcx]",
       .Code = {0x0F, 0xB7, 0x01},
       .What = Op::Load,
       .Length = 3,
       .Width = 2,
       .Plain = true,
       .Register = 0,
       .Base = 1},
      {.Form = "movsx rax, byte [rcx]",
       .Code = {0x48, 0x0F, 0xBE, 0x01},
       .What = Op::Load,
       .Length = 4,
       .Width = 1,
       .Plain = true,
       .Register = 0,
       .Base = 1},
      {.Form = "mov eax, [moffs64]",
       .Code = {0xA1, 1, 2, 3, 4, 5, 6, 7, 8},
       .What = Op::Load,
       .Length = 9,
       .Width = 4,
       .Plain = true,
       .Register = 0},
      // Instructions that compute what they move: address and width only.
      {.Form = "add [rax], ecx",
       .Code = {0x01, 0x08},
       .What = Op::Store,
       .Length = 2,
       .Width = 4,
       .AlsoLoads = true,
       .Register = 1,
       .Base = 0},
      {.Form = "lock or byte [rdi], 1",
       .Code = {0xF0, 0x80, 0x0F, 0x01},
       .What = Op::Store,
       .Length = 4,
       .Width = 1,
       .AlsoLoads = true,
       .Base = 7},
      {.Form = "xchg [rax], ecx",
       .Code = {0x87, 0x08},
       .What = Op::Store,
       .Length = 2,
       .Width = 4,
       .AlsoLoads = true,
       .Register = 1,
       .Base = 0},
      {.Form = "sete byte [rax]", .Code = {0x0F, 0x94, 0x00}, .What = Op::Store, .Length = 3, .Width = 1, .Base = 0},
      {.Form = "add eax, [rcx]", .Code = {0x03, 0x01}, .What = Op::Load, .Length = 2, .Width = 4, .Register = 0, .Base = 1},
      {.Form = "cmp word [rbx+rcx*2], 5",
       .Code = {0x66, 0x83, 0x3C, 0x4B, 0x05},
       .What = Op::Load,
       .Length = 5,
       .Width = 2,
       .Base = 3,
       .Index = 1},
      // Segment overrides: fs and gs add a base in 64-bit mode, the others nothing.
      {.Form = "mov eax, fs:[rcx]",
       .Code = {0x64, 0x8B, 0x01},
       .What = Op::Load,
       .Length = 3,
       .Width = 4,
       .Plain = true,
       .Register = 0,
       .Base = 1,
       .Segment = Seg::Fs},
      {.Form = "mov gs:[rcx], eax",
       .Code = {0x65, 0x89, 0x01},
       .What = Op::Store,
       .Length = 3,
       .Width = 4,
       .Plain = true,
       .Register = 0,
       .Base = 1,
       .Segment = Seg::Gs},
      {.Form = "mov eax, cs:[rcx]",
       .Code = {0x2E, 0x8B, 0x01},
       .What = Op::Load,
       .Length = 3,
       .Width = 4,
       .Plain = true,
       .Register = 0,
       .Base = 1},
      {.Form = "mov es:[rcx], eax",
       .Code = {0x26, 0x89, 0x01},
       .What = Op::Store,
       .Length = 3,
       .Width = 4,
       .Plain = true,
       .Register = 0,
       .Base = 1},
      // String ops.
      {.Form = "movsb", .Code = {0xA4}, .What = Op::Store, .Length = 1, .Width = 1, .AlsoLoads = true, .Base = 7, .String = Str::Movs},
      {.Form = "rep movsq",
       .Code = {0xF3, 0x48, 0xA5},
       .What = Op::Store,
       .Length = 3,
       .Width = 8,
       .AlsoLoads = true,
       .Base = 7,
       .String = Str::Movs,
       .Repeat = true},
      {.Form = "fs: rep movsb (the source's segment)",
       .Code = {0x64, 0xF3, 0xA4},
       .What = Op::Store,
       .Length = 3,
       .Width = 1,
       .AlsoLoads = true,
       .Base = 7,
       .Segment = Seg::Fs,
       .String = Str::Movs,
       .Repeat = true},
      {.Form = "stosb", .Code = {0xAA}, .What = Op::Store, .Length = 1, .Width = 1, .Register = 0, .Base = 7, .String = Str::Stos},
      {.Form = "rep stosd",
       .Code = {0xF3, 0xAB},
       .What = Op::Store,
       .Length = 2,
       .Width = 4,
       .Register = 0,
       .Base = 7,
       .String = Str::Stos,
       .Repeat = true},
      {.Form = "lodsw", .Code = {0x66, 0xAD}, .What = Op::Load, .Length = 2, .Width = 2, .Register = 0, .Base = 6, .String = Str::Lods},
      {.Form = "repe cmpsb",
       .Code = {0xF3, 0xA6},
       .What = Op::Load,
       .Length = 2,
       .Width = 1,
       .AlsoLoads = true,
       .Base = 7,
       .String = Str::Cmps,
       .Repeat = true},
      {.Form = "repne scasd", .Code = {0xF2, 0xAF}, .What = Op::Load, .Length = 2, .Width = 4, .Register = 0, .Base = 7, .String = Str::Scas, .Repeat = true},
      // Through memory: the operand named, at its full width; the stack slot is not decoded.
      {.Form = "call qword [rsi+0x140]", .Code = {0xFF, 0x96, 0x40, 0x01, 0x00, 0x00}, .What = Op::Load, .Length = 6, .Width = 8, .Base = 6},
      {.Form = "jmp qword [rax]", .Code = {0xFF, 0x20}, .What = Op::Load, .Length = 2, .Width = 8, .Base = 0},
      {.Form = "push qword [rax]", .Code = {0xFF, 0x30}, .What = Op::Load, .Length = 2, .Width = 8, .Base = 0},
      {.Form = "pop qword [rax]", .Code = {0x8F, 0x00}, .What = Op::Store, .Length = 2, .Width = 8, .Base = 0},
      // Left to the guard.
      {.Form = "mov eax, ecx: no memory", .Code = {0x8B, 0xC1}},
      {.Form = "lea rax, [rcx]: no access", .Code = {0x48, 0x8D, 0x01}},
      {.Form = "pop qword [rsp+8]: RSP moves first", .Code = {0x8F, 0x44, 0x24, 0x08}},
      {.Form = "prefetcht0 [rax]: a hint", .Code = {0x0F, 0x18, 0x08}},
      {.Form = "prefetchw [rax]: a hint", .Code = {0x0F, 0x0D, 0x08}},
      {.Form = "nop dword [rax]: a hint", .Code = {0x0F, 0x1F, 0x00}},
      {.Form = "bt [rax], ecx: beyond the operand", .Code = {0x0F, 0xA3, 0x08}},
      {.Form = "movdqa xmm0, [rax]: vector state", .Code = {0x66, 0x0F, 0x6F, 0x00}},
      {.Form = "fld dword [rax]: x87 state", .Code = {0xD9, 0x00}},
      {.Form = "repne movsb", .Code = {0xF2, 0xA4}},
      {.Form = "hlt", .Code = {0xF4}},
      {.Form = "in al, imm8 cut short", .Code = {0xE4}},
      {.Form = "mov eax, [rip+d32] cut short", .Code = {0x8B, 0x05, 1, 2}},
  };
  for (const Row &R : Rows) {
    DecodedInstruction D = DecodeInstruction(R.Code.data(), R.Code.size());
    EXPECT_EQ(D.What, R.What) << R.Form;
    EXPECT_EQ(D.Length, R.Length) << R.Form;
    EXPECT_EQ(D.Width, R.Width) << R.Form;
    EXPECT_EQ(D.Plain, R.Plain) << R.Form;
    EXPECT_EQ(D.AlsoLoads, R.AlsoLoads) << R.Form;
    EXPECT_EQ(D.Register, R.Register) << R.Form;
    EXPECT_EQ(D.HighByte, R.HighByte) << R.Form;
    EXPECT_EQ(D.Base, R.Base) << R.Form;
    EXPECT_EQ(D.Index, R.Index) << R.Form;
    EXPECT_EQ(D.RipRelative, R.Rip) << R.Form;
    EXPECT_EQ(D.Seg, R.Segment) << R.Form;
    EXPECT_EQ(D.String, R.String) << R.Form;
    EXPECT_EQ(D.Repeat, R.Repeat) << R.Form;
    EXPECT_EQ(D.PortInDx, R.PortInDx) << R.Form;
  }
}

// The byte list is usually a temporary that dies with the calling statement, while results such as
// Movs below are used long after, so a DecodedInstruction must not refer back to Code.
DecodedInstruction Decode(const Bytes &Code) { return DecodeInstruction(Code.data(), Code.size()); }

// All checks share one saved context and its changes add up: RCX is first an address and later a
// count, and the direction flag stays set once it is set. Moving a check across one of the Set
// calls changes what it tests.
TEST(InstructionDecoder, AddressesValuesAndStringCountsComeFromTheSavedRegisters) {
  // Zeroed, so registers that no line sets read as 0 and the direction flag starts clear, as the
  // first StringStep check needs.
  ucontext_t Saved{};
  // gregs is indexed by the REG_ constants, whose order differs from the hardware numbers in Base,
  // Index and Register: rax is 0 to the decoder, but REG_RAX is not 0. The helpers under test have
  // to translate between the two.
  auto Set = [&Saved](int Greg, uint64_t Value) { Saved.uc_mcontext.gregs[Greg] = greg_t(Value); };
  // Each byte differs, so a result shows which part was taken: ah is 0x77, eax is 0x55667788.
  Set(REG_RAX, 0x1122334455667788);
  Set(REG_RBX, 0x10);
  // The upper half is set to expose a missing truncation: with the address-size prefix, ecx + 8
  // gives 0x1008, while the whole rcx would give 0xFFFFFFFF00001008.
  Set(REG_RCX, 0xFFFFFFFF00001000);
  Set(REG_RSI, 0x2000);
  Set(REG_RDI, 0x3000);
  // This is the address of the instruction itself. For the six-byte rip-relative load the result
  // is 0x40006 - 0x10 = 0x3FFF6. REG_RIP in Saved stays 0, so the address has to come from this
  // argument.
  constexpr uint64_t kRip = 0x40000;

  // mov r9d, [rax+rbx*4+0x100]
  EXPECT_EQ(OperandAddress(Decode({0x44, 0x8B, 0x8C, 0x98, 0x00, 0x01, 0, 0}), kRip, &Saved), 0x1122334455667788u + 0x40 + 0x100);
  // mov eax, [rip-0x10]: from the next instruction.
  EXPECT_EQ(OperandAddress(Decode({0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}), kRip, &Saved), kRip + 6 - 0x10);
  // An address-size prefix takes ecx, and the address wraps at 4 GiB.
  EXPECT_EQ(OperandAddress(Decode({0x67, 0x8B, 0x41, 0x08}), kRip, &Saved), 0x1008u);
  // fs adds the thread's own base (glibc's thread pointer), cs nothing.
  const uint64_t ThreadBase = uint64_t(pthread_self());
  // ModRM 03 is [rbx], which holds 0x10. The expected base belongs to the calling thread, so both
  // sides have to be evaluated on the same thread.
  EXPECT_EQ(OperandAddress(Decode({0x64, 0x8B, 0x03}), kRip, &Saved), ThreadBase + 0x10);
  EXPECT_EQ(OperandAddress(Decode({0x2E, 0x8B, 0x03}), kRip, &Saved), 0x10u);

  // A 64-bit store of an immediate stores it sign-extended.
  EXPECT_EQ(StoredValue(Decode({0x48, 0xC7, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}), &Saved), 0xFFFFFFFFFFFFFFFEull);
  // The immediate is little-endian: bytes 34 12 give 0x1234.
  EXPECT_EQ(StoredValue(Decode({0x66, 0xC7, 0x01, 0x34, 0x12}), &Saved), 0x1234u);
  EXPECT_EQ(StoredValue(Decode({0x88, 0x20}), &Saved), 0x77u); // mov [rax], ah
  EXPECT_EQ(StoredValue(Decode({0x48, 0x89, 0x01}), &Saved), 0x1122334455667788ull);
  // The value is cut to the operand's width, so the upper half of rax must not appear in it.
  EXPECT_EQ(StoredValue(Decode({0xAB}), &Saved), 0x55667788u); // stosd stores eax

  // rep movsd: RCX elements from RSI to RDI, downwards once DF is set.
  DecodedInstruction Movs = Decode({0xF3, 0xA5});
  // RCX held an address for the checks above; from here on it is the element count.
  Set(REG_RCX, 5);
  EXPECT_EQ(OperandAddress(Movs, kRip, &Saved), 0x3000u);
  EXPECT_EQ(SourceAddress(Movs, &Saved), 0x2000u);
  // The count is in elements, not bytes: 5 elements of 4 bytes move 20 bytes.
  EXPECT_EQ(StringCount(Movs, &Saved), 5u);
  // The step is in bytes and signed, the operand width with the direction applied.
  EXPECT_EQ(StringStep(Movs, &Saved), 4);
  // Bit 10 of the flags is the direction flag. This replaces the whole saved flags value.
  Set(REG_EFL, 0x400);
  EXPECT_EQ(StringStep(Movs, &Saved), -4);
  // RCX still holds 5 here, so an answer of 1 shows that the count ignores RCX without the prefix.
  EXPECT_EQ(StringCount(Decode({0xA5}), &Saved), 1u) << "without rep, one element";
  // fs: on movs moves its source, never its destination.
  DecodedInstruction FsMovs = Decode({0x64, 0xA4});
  // The decoder reports Seg::Fs on movs together with Base 7, so OperandAddress must leave the
  // segment out for movs and SourceAddress must add it.
  EXPECT_EQ(OperandAddress(FsMovs, kRip, &Saved), 0x3000u);
  EXPECT_EQ(SourceAddress(FsMovs, &Saved), ThreadBase + 0x2000);
}

} // namespace
} // namespace emu
