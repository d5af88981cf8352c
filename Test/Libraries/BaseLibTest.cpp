// BaseLib of the module: shifts, string lengths, GUID comparison, the host
// processor services with and without a processor, and SetJump/LongJump as
// the driver entry uses them.
#include "LibraryFixture.h"

#include <cstring>

#include <Guid/DxeServices.h>
#include <Guid/HobList.h>
#include <Library/BaseLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiDriverEntryPointInternal.h>

namespace emu::test {
namespace {

using BaseLibTest = LibraryTest;

// Each operand is shifted both ways by the same count, so bits drop out at either end:
// 0x8000000000000001 by 1 loses its top bit to the left, giving 2, and its low bit to the right,
// giving 0x4000000000000000 with a zero shifted in.
TEST_F(BaseLibTest, ShiftsAndMultiply) {
  auto *LShift = MODULE_FUNCTION(Module, LShiftU64);
  auto *RShift = MODULE_FUNCTION(Module, RShiftU64);
  const struct {
    UINT64 Operand;
    UINTN Count;
    UINT64 Left;
    UINT64 Right;
  } Cases[] = {
      {1, 0, 1, 1},
      {1, 63, 0x8000000000000000ULL, 0},
      {0x8000000000000001ULL, 1, 2, 0x4000000000000000ULL},
      {0xFFFFFFFFFFFFFFFFULL, 32, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFULL},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(LShift(Case.Operand, Case.Count), Case.Left) << Case.Operand << " << " << Case.Count;
    EXPECT_EQ(RShift(Case.Operand, Case.Count), Case.Right) << Case.Operand << " >> " << Case.Count;
  }
  // The largest product that still fits: 0xFFFFFFFF * 2^32 + 0xFFFFFFFF is 2^64 - 1.
  EXPECT_EQ(MODULE_FUNCTION(Module, MultU64x32)(0x100000001ULL, 0xFFFFFFFF), 0xFFFFFFFFFFFFFFFFULL);
  // 2^63 * 2 is 2^64, which wraps to 0.
  EXPECT_EQ(MODULE_FUNCTION(Module, MultU64x32)(0x8000000000000000ULL, 2), 0u);
}

// The x86 shift instructions take a 64-bit operand's count modulo 64, so a bare shift by 64 would
// return 1 unchanged and one by 200 would shift by 8. The zero results therefore need an explicit
// check in the library.
TEST_F(BaseLibTest, ShiftsOfSixtyFourOrMoreAssertAndGiveZero) {
  // The processor must be attached before the calls, because it is what records the breakpoint of
  // each failed assertion.
  Module.Attach(Cpu);
  EXPECT_EQ(MODULE_FUNCTION(Module, LShiftU64)(1, 64), 0u);
  EXPECT_EQ(MODULE_FUNCTION(Module, RShiftU64)(0x8000000000000000ULL, 200), 0u);
  EXPECT_EQ(Cpu.Breakpoints.size(), 2u);
}

TEST_F(BaseLibTest, StringLengths) {
  auto *AsciiLength = MODULE_FUNCTION(Module, AsciiStrLen);
  auto *AsciiBounded = MODULE_FUNCTION(Module, AsciiStrnLenS);
  EXPECT_EQ(AsciiLength(""), 0u);
  EXPECT_EQ(AsciiLength("ZuldMovraSmm"), 12u);
  // The length is in 16-bit characters, not bytes: 15, where the text takes 30 bytes.
  EXPECT_EQ(MODULE_FUNCTION(Module, StrLen)(u"MovraBarHMBXCTL"), 15u);

  // Not terminated within MaxSize: MaxSize, with no byte read beyond it.
  const char Unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(AsciiBounded(Unterminated, sizeof(Unterminated)), 3u);
  EXPECT_EQ(AsciiBounded("abc", 10), 3u);
  // The limit comes before the terminator, so the limit is the answer.
  EXPECT_EQ(AsciiBounded("abc", 2), 2u);
  EXPECT_EQ(AsciiBounded("abc", 0), 0u);
  // A null string gives 0, not MaxSize.
  EXPECT_EQ(AsciiBounded(nullptr, 10), 0u);
}

TEST_F(BaseLibTest, CompareGuidComparesAllSixteenBytes) {
  auto *Compare = MODULE_FUNCTION(Module, CompareGuid);
  const EFI_GUID HobList = HOB_LIST_GUID;
  EXPECT_TRUE(Compare(&HobList, &HobList));
  const EFI_GUID DxeServices = DXE_SERVICES_TABLE_GUID;
  EXPECT_FALSE(Compare(&HobList, &DxeServices));
  // Flipping one bit in one byte at a time shows that each byte takes part. A comparison that
  // stopped after 8 bytes could still tell the two GUIDs above apart, but would fail here from
  // byte 8 on.
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
    // A new copy each time, so exactly one byte differs from HobList.
    EFI_GUID Other = HobList;
    reinterpret_cast<uint8_t *>(&Other)[Byte] ^= 0x01;
    EXPECT_FALSE(Compare(&HobList, &Other)) << "byte " << Byte;
  }
  // Unaligned copies compare alike.
  alignas(8) uint8_t Storage[1 + sizeof(EFI_GUID)];
  // Storage is 8-aligned, so one byte in is certain to be misaligned for an EFI_GUID; the extra
  // byte in its size makes room for that.
  std::memcpy(Storage + 1, &HobList, sizeof(HobList));
  EXPECT_TRUE(Compare(reinterpret_cast<const EFI_GUID *>(Storage + 1), &HobList));
}

TEST_F(BaseLibTest, ProcessorServicesWithoutAProcessorAreHarmless) {
  // The outputs start at 1 so that the zeros checked below must have been written by the call.
  UINT32 Eax = 1, Ebx = 1, Ecx = 1, Edx = 1;
  // The return value is the requested leaf, even when no processor answers.
  EXPECT_EQ(MODULE_FUNCTION(Module, AsmCpuid)(0x80000008, &Eax, &Ebx, &Ecx, &Edx), 0x80000008u);
  EXPECT_EQ(Eax | Ebx | Ecx | Edx, 0u);
  MODULE_FUNCTION(Module, CpuBreakpoint)();
  // With no processor attached this has to return, or the test would hang here.
  MODULE_FUNCTION(Module, CpuDeadLoop)();
  MODULE_FUNCTION(Module, EnableInterrupts)();
  // Still false after EnableInterrupts, since there is no processor to hold the flag.
  EXPECT_FALSE(MODULE_FUNCTION(Module, GetInterruptState)());
}

TEST_F(BaseLibTest, ProcessorServicesReachTheAttachedProcessor) {
  Module.Attach(Cpu);
  // The values are in the order EAX, EBX, ECX, EDX. 0x11 and 0x22 belong to the two outputs that
  // the first call passes as null, which must be skipped without disturbing the other two.
  Cpu.CpuidLeaves[0x80000008] = {0x3027, 0x11, 0x22, 0x33};

  UINT32 Eax = 0, Edx = 0;
  EXPECT_EQ(MODULE_FUNCTION(Module, AsmCpuid)(0x80000008, &Eax, nullptr, nullptr, &Edx), 0x80000008u);
  EXPECT_EQ(Eax, 0x3027u);
  EXPECT_EQ(Edx, 0x33u);
  // With nothing to store, the call must still reach the processor; the list of calls below counts
  // it.
  MODULE_FUNCTION(Module, AsmCpuid)(0x80000008, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Cpu.CpuidCalls, (std::vector<uint32_t>{0x80000008, 0x80000008}));

  Cpu.InterruptFlag = true;
  // Returns the state from before the call, while the flag itself is now clear.
  EXPECT_TRUE(MODULE_FUNCTION(Module, SaveAndDisableInterrupts)());
  EXPECT_FALSE(Cpu.InterruptFlag);
  EXPECT_FALSE(MODULE_FUNCTION(Module, GetInterruptState)());
  // The flag was clear just before, so the TRUE returned is the requested state and not the
  // previous one.
  EXPECT_TRUE(MODULE_FUNCTION(Module, SetInterruptState)(TRUE));
  EXPECT_TRUE(Cpu.InterruptFlag);
  // Two writes in total: asking for the state writes nothing.
  EXPECT_EQ(Cpu.InterruptFlagWrites, (std::vector<bool>{false, true}));

  MODULE_FUNCTION(Module, CpuBreakpoint)();
  MODULE_FUNCTION(Module, CpuDeadLoop)();
  // Still one after CpuDeadLoop, which is counted apart from breakpoints.
  EXPECT_EQ(Cpu.Breakpoints.size(), 1u);
  EXPECT_EQ(Cpu.DeadLoops, 1u);
}

//
// The driver entry runs under SetJump; ExitDriver ends it from any depth.
//
decltype(ExitDriver) *gExitDriver;
// Set by the statements that follow an ExitDriver call at each depth, so it stays false just as
// long as control does not come back. It is a global, like gExitDriver, because the signature of a
// driver entry has no room for test state.
bool gPassedExitDriver;

// The status depends on the handle, so the test sees both that ImageHandle reached the entry and
// that the returned status came back.
EFI_STATUS EFIAPI ReturningEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ImageHandle == reinterpret_cast<EFI_HANDLE>(0x1234) ? EFI_UNSUPPORTED : EFI_LOAD_ERROR;
}

// Recurses so that the jump has several stack frames to discard: a Depth of 5 makes six calls, the
// last of which leaves. noinline keeps them apart from ExitingEntry.
__attribute__((noinline)) void LeaveFromDeepInside(int Depth) {
  if (Depth > 0) {
    LeaveFromDeepInside(Depth - 1);
  } else {
    gExitDriver(EFI_ACCESS_DENIED);
  }
  gPassedExitDriver = true;
}

EFI_STATUS EFIAPI ExitingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LeaveFromDeepInside(5);
  gPassedExitDriver = true;
  // Differs from the EFI_ACCESS_DENIED given to ExitDriver, so a status taken from this return
  // would show.
  return EFI_SUCCESS;
}

TEST_F(BaseLibTest, DriverEntryStatusComesFromItsReturnOrFromExitDriver) {
  auto *Run = MODULE_FUNCTION(Module, UefiDriverEntryPointRunUnderJump);
  // The entries call through this pointer, so it must be set before the first Run.
  gExitDriver = MODULE_FUNCTION(Module, ExitDriver);
  gPassedExitDriver = false;

  EXPECT_EQ(Run(ReturningEntry, reinterpret_cast<EFI_HANDLE>(0x1234), nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Run(ExitingEntry, nullptr, nullptr), EFI_ACCESS_DENIED);
  EXPECT_FALSE(gPassedExitDriver) << "ExitDriver returned into the driver entry";
  // Again, so a stale jump context would show.
  EXPECT_EQ(Run(ExitingEntry, nullptr, nullptr), EFI_ACCESS_DENIED);
  // An ordinary return after two exits must give its own status, not the one left from the last
  // ExitDriver.
  EXPECT_EQ(Run(ReturningEntry, nullptr, nullptr), EFI_LOAD_ERROR);

  // Outside the entry there is nowhere to jump: ExitDriver returns.
  gExitDriver(EFI_SUCCESS);
}

//
// After a LongJump the caller of SetJump must find every register the
// Microsoft x64 convention preserves as it left it, XMM6-XMM15 and MXCSR
// included. The caller below is written in assembly so that it really holds
// values there; the entry clobbers them all and leaves by ExitDriver.
//
EFI_STATUS EFIAPI ClobberingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The clobber list makes the compiler save these registers on entry and restore them before a
  // normal return. Leaving through ExitDriver skips that restore, so the caller gets its values
  // back from the jump context or not at all.
  __asm__ volatile(
      "xorl %%ebx, %%ebx\n\t"
      "xorl %%edi, %%edi\n\t"
      "xorl %%esi, %%esi\n\t"
      "xorl %%r12d, %%r12d\n\t"
      "xorl %%r13d, %%r13d\n\t"
      "xorl %%r14d, %%r14d\n\t"
      "xorl %%r15d, %%r15d\n\t"
      "pxor %%xmm6, %%xmm6\n\t"
      "pxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\t"
      "pxor %%xmm10, %%xmm10\n\t"
      "pxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\t"
      "pxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15\n\t"
      :
      :
      : "rbx", "rdi", "rsi", "r12", "r13", "r14", "r15", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15");
  // Round towards zero instead of to nearest.
  const uint32_t Mxcsr = 0x7F80;
  // The value also keeps the floating-point exceptions masked, so just the rounding mode changes
  // from the usual setting.
  __asm__ volatile("ldmxcsr %0" : : "m"(Mxcsr));
  gExitDriver(EFI_ACCESS_DENIED);
  return EFI_SUCCESS;
}

// Calls Run (Entry, NULL, NULL) with a known value in each preserved register
// and returns one bit per register that came back different: 0 RBX, 1 RDI,
// 2 RSI, 3-6 R12-R15, 7-16 XMM6-XMM15, 17 MXCSR.
extern "C" __attribute__((naked)) uint64_t CallKeepingPreservedRegisters(void *Run, void *Entry) {
  // Naked, so the assembly manages the stack itself. It is entered by the System V convention (Run
  // in RDI, Entry in RSI) but calls by the Microsoft one, so both are moved to R11 and RCX before
  // patterns overwrite RDI and RSI. Return address, six pushes and 56 bytes make 8 + 48 + 56 =
  // 112, which keeps RSP 16-aligned at the call. Patterns differ per register, so a swap shows
  // too. For the XMM registers the low 64 bits are compared, with a mask in RCX that starts at
  // 0x80 and doubles each time.
  __asm__ volatile(
      "pushq %rbp\n\t"
      "pushq %rbx\n\t"
      "pushq %r12\n\t"
      "pushq %r13\n\t"
      "pushq %r14\n\t"
      "pushq %r15\n\t"
      // 32 bytes of home space, MXCSR before and after, and alignment.
      "subq $56, %rsp\n\t"
      "stmxcsr 32(%rsp)\n\t"
      "movq %rdi, %r11\n\t"
      "movq %rsi, %rcx\n\t"
      "xorl %edx, %edx\n\t"
      "xorl %r8d, %r8d\n\t"
      "movabsq $0x0B0B0B0B0B0B0B01, %rbx\n\t"
      "movabsq $0x0D0D0D0D0D0D0D02, %rdi\n\t"
      "movabsq $0x0E0E0E0E0E0E0E03, %rsi\n\t"
      "movabsq $0x1212121212121204, %r12\n\t"
      "movabsq $0x1313131313131305, %r13\n\t"
      "movabsq $0x1414141414141406, %r14\n\t"
      "movabsq $0x1515151515151507, %r15\n\t"
      "movabsq $0x0606060606060608, %rax\n\t"
      "movq %rax, %xmm6\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm7\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm8\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm9\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm10\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm11\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm12\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm13\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm14\n\t"
      "incq %rax\n\t"
      "movq %rax, %xmm15\n\t"
      "callq *%r11\n\t"
      "stmxcsr 36(%rsp)\n\t"
      "xorl %eax, %eax\n\t"
      "movabsq $0x0B0B0B0B0B0B0B01, %r10\n\t"
      "cmpq %r10, %rbx\n\t"
      "je 1f\n\t"
      "orq $0x1, %rax\n"
      "1:\n\t"
      "movabsq $0x0D0D0D0D0D0D0D02, %r10\n\t"
      "cmpq %r10, %rdi\n\t"
      "je 1f\n\t"
      "orq $0x2, %rax\n"
      "1:\n\t"
      "movabsq $0x0E0E0E0E0E0E0E03, %r10\n\t"
      "cmpq %r10, %rsi\n\t"
      "je 1f\n\t"
      "orq $0x4, %rax\n"
      "1:\n\t"
      "movabsq $0x1212121212121204, %r10\n\t"
      "cmpq %r10, %r12\n\t"
      "je 1f\n\t"
      "orq $0x8, %rax\n"
      "1:\n\t"
      "movabsq $0x1313131313131305, %r10\n\t"
      "cmpq %r10, %r13\n\t"
      "je 1f\n\t"
      "orq $0x10, %rax\n"
      "1:\n\t"
      "movabsq $0x1414141414141406, %r10\n\t"
      "cmpq %r10, %r14\n\t"
      "je 1f\n\t"
      "orq $0x20, %rax\n"
      "1:\n\t"
      "movabsq $0x1515151515151507, %r10\n\t"
      "cmpq %r10, %r15\n\t"
      "je 1f\n\t"
      "orq $0x40, %rax\n"
      "1:\n\t"
      "movabsq $0x0606060606060608, %r10\n\t"
      "movl $0x80, %ecx\n\t"
      "movq %xmm6, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm7, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm8, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm9, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm10, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm11, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm12, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm13, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm14, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "incq %r10\n\t"
      "shlq $1, %rcx\n\t"
      "movq %xmm15, %r11\n\t"
      "cmpq %r10, %r11\n\t"
      "je 1f\n\t"
      "orq %rcx, %rax\n"
      "1:\n\t"
      "movl 32(%rsp), %r10d\n\t"
      "cmpl 36(%rsp), %r10d\n\t"
      "je 1f\n\t"
      "orq $0x20000, %rax\n"
      "1:\n\t"
      // Give the caller its own MXCSR back whatever happened.
      "ldmxcsr 32(%rsp)\n\t"
      "addq $56, %rsp\n\t"
      "popq %r15\n\t"
      "popq %r14\n\t"
      "popq %r13\n\t"
      "popq %r12\n\t"
      "popq %rbx\n\t"
      "popq %rbp\n\t"
      "ret\n\t");
}

TEST_F(BaseLibTest, LongJumpRestoresEveryPreservedRegister) {
  // Set here as well, so that this test also works when run alone.
  gExitDriver = MODULE_FUNCTION(Module, ExitDriver);
  void *Run = reinterpret_cast<void *>(MODULE_FUNCTION(Module, UefiDriverEntryPointRunUnderJump));
  // A failure prints the mask in decimal: 1152 is 0x480, bits 7 and 10, so XMM6 and XMM9 were
  // lost.
  EXPECT_EQ(CallKeepingPreservedRegisters(Run, reinterpret_cast<void *>(ClobberingEntry)), 0u)
      << "bits: 0 RBX, 1 RDI, 2 RSI, 3-6 R12-R15, 7-16 XMM6-XMM15, 17 MXCSR";
}

} // namespace
} // namespace emu::test
