// SetJump and LongJump of the module, directly and as the driver entry uses
// them: the load status comes from the entry's return or from ExitDriver at
// any depth, and the caller of SetJump finds every register the Microsoft x64
// convention has a callee preserve as it left it, XMM6-XMM15 and MXCSR
// included.
#include "LibraryFixture.h"

#include <cstddef>
#include <cstring>

#include <Library/BaseLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiDriverEntryPointInternal.h>

namespace emu::test {

// One run of the register harness below.
struct JumpProbeCall {
  // Called in the Microsoft convention as First (FirstArguments...).
  const void *First;
  // Loaded into RCX, RDX and R8 whether First takes that many or not. Arguments a row leaves out
  // are zero from aggregate initialisation.
  UINT64 FirstArguments[3];
  // When set, called as Then (ThenArguments...) after First's first return,
  // with every preserved register and MXCSR trashed; it must not return.
  const void *Then;
  // Loaded into RCX and RDX. For LongJump these are the address of the jump buffer and the value
  // SetJump is to return the second time.
  UINT64 ThenArguments[2];
};

// The assembly reads this struct by number: First at 0, its arguments at 8, 16 and 24, Then at 32
// and its arguments at 40 and 48. Moving a field means changing those displacements too.
static_assert(offsetof(JumpProbeCall, Then) == 32 && offsetof(JumpProbeCall, ThenArguments) == 40);

// What the harness found after First's last return.
struct JumpRegisters {
  // 1 when First simply returned, 2 when Then jumped back to First's return address. The count is
  // kept in the harness's stack frame, so trashing the registers does not lose it.
  UINT64 Returns;
  // RAX after the first return. It is stored only when the count is 1, so a second return cannot
  // overwrite it.
  UINT64 FirstReturn;
  // RAX after the last return, the same as FirstReturn when there was just one.
  UINT64 LastReturn;
  // In the order of the markers 01 to 08. The test's register names and its expected values follow
  // this order as well.
  UINT64 Rbx, Rbp, Rsi, Rdi, R12, R13, R14, R15;
  // Both halves are kept because a restore that moved only the low quadword would otherwise go
  // unnoticed.
  UINT64 Xmm[10][2]; // XMM6-XMM15, low and high quadword
  // Read on entry to the harness, before the markers are loaded.
  UINT32 MxcsrBefore;
  // Read right after First's last return, before the harness reloads the value of its own caller.
  UINT32 MxcsrAfter;
};

// The harness stores by these offsets: three quadwords make 24, eight integer registers bring it
// to 88, ten XMM registers of 16 bytes to 248, and the two 32-bit MXCSR values to 256.
static_assert(offsetof(JumpRegisters, Rbx) == 24 && offsetof(JumpRegisters, Xmm) == 88 && offsetof(JumpRegisters, MxcsrBefore) == 248 &&
              sizeof(JumpRegisters) == 256);

} // namespace emu::test

// Written in assembly so that the registers checked really hold values across
// the call, whatever the compiler's optimisation level: a marker in each,
// 0x5A5A5A5A00000001 to ...08 for RBX, RBP, RSI, RDI, R12-R15 and ...A0 to
// ...A9 in both halves of XMM6 to XMM15; MXCSR is left as the caller had it.
//
// Frame: 32 bytes of home space for the callee, Call, Out, the return count,
// MXCSR before and after.
extern "C" __attribute__((visibility("hidden"))) void ZuldTestJumpProbe(const emu::test::JumpProbeCall *Call,
                                                                        emu::test::JumpRegisters *Out);

// N is pasted as text behind the constant, so it must be exactly two hexadecimal digits: 01 gives
// 0x5A5A5A5A00000001, while a single digit would shift the whole marker.
#define ZULD_MARKER(Register, N) "movabsq $0x5A5A5A5A000000" #N ", " Register "\n\t"
// An XMM register takes no immediate, so the marker goes through RAX, which holds nothing needed
// at that point. punpcklqdq then copies the low quadword into the high one.
#define ZULD_XMM_MARKER(N, Xmm)                                                                                                            \
  "movabsq $0x5A5A5A5A000000" #N ", %rax\n\t"                                                                                              \
  "movq %rax, " Xmm "\n\t"                                                                                                                 \
  "punpcklqdq " Xmm ", " Xmm "\n\t"

// Entered in the System V convention, with Call in RDI and Out in RSI. Both go to the frame at
// once, because the markers overwrite those registers. The return address, six pushes and 0x48
// bytes add up to 128, which keeps RSP 16-byte aligned at both calls. A jump back lands behind the
// first callq, where the count becomes 2 and the branch to label 1 skips the trashing; without
// that test Then would run again and again. If Then returns, ud2 traps. R10 and R11 are reloaded
// from the frame after a call, since a callee may change them.
__asm__(".text\n\t"
        ".globl ZuldTestJumpProbe\n\t"
        ".hidden ZuldTestJumpProbe\n\t"
        ".type ZuldTestJumpProbe, @function\n"
        "ZuldTestJumpProbe:\n\t"
        "pushq %rbx\n\t"
        "pushq %rbp\n\t"
        "pushq %r12\n\t"
        "pushq %r13\n\t"
        "pushq %r14\n\t"
        "pushq %r15\n\t"
        "subq $0x48, %rsp\n\t"
        "movq %rdi, 0x20(%rsp)\n\t"
        "movq %rsi, 0x28(%rsp)\n\t"
        "movq $0, 0x30(%rsp)\n\t"
        "stmxcsr 0x38(%rsp)\n\t" ZULD_MARKER("%rbx", 01) ZULD_MARKER("%rbp", 02) ZULD_MARKER("%rsi", 03) ZULD_MARKER("%rdi", 04)
            ZULD_MARKER("%r12", 05) ZULD_MARKER("%r13", 06) ZULD_MARKER("%r14", 07) ZULD_MARKER("%r15", 08) ZULD_XMM_MARKER(A0, "%xmm6")
                ZULD_XMM_MARKER(A1, "%xmm7") ZULD_XMM_MARKER(A2, "%xmm8") ZULD_XMM_MARKER(A3, "%xmm9") ZULD_XMM_MARKER(A4, "%xmm10")
                    ZULD_XMM_MARKER(A5, "%xmm11") ZULD_XMM_MARKER(A6, "%xmm12") ZULD_XMM_MARKER(A7, "%xmm13") ZULD_XMM_MARKER(A8, "%xmm14")
                        ZULD_XMM_MARKER(A9, "%xmm15") "movq 0x20(%rsp), %r10\n\t"
                                                      "movq 8(%r10), %rcx\n\t"
                                                      "movq 16(%r10), %rdx\n\t"
                                                      "movq 24(%r10), %r8\n\t"
                                                      "callq *0(%r10)\n\t"
                                                      "incq 0x30(%rsp)\n\t"
                                                      "cmpq $1, 0x30(%rsp)\n\t"
                                                      "jne 1f\n\t"
                                                      "movq 0x28(%rsp), %r11\n\t"
                                                      "movq %rax, 8(%r11)\n\t"
                                                      "movq 0x20(%rsp), %r10\n\t"
                                                      "cmpq $0, 32(%r10)\n\t"
                                                      "je 1f\n\t"
                                                      "movq $-1, %rbx\n\t"
                                                      "movq $-1, %rbp\n\t"
                                                      "movq $-1, %rsi\n\t"
                                                      "movq $-1, %rdi\n\t"
                                                      "movq $-1, %r12\n\t"
                                                      "movq $-1, %r13\n\t"
                                                      "movq $-1, %r14\n\t"
                                                      "movq $-1, %r15\n\t"
                                                      "pcmpeqd %xmm6, %xmm6\n\t"
                                                      "pcmpeqd %xmm7, %xmm7\n\t"
                                                      "pcmpeqd %xmm8, %xmm8\n\t"
                                                      "pcmpeqd %xmm9, %xmm9\n\t"
                                                      "pcmpeqd %xmm10, %xmm10\n\t"
                                                      "pcmpeqd %xmm11, %xmm11\n\t"
                                                      "pcmpeqd %xmm12, %xmm12\n\t"
                                                      "pcmpeqd %xmm13, %xmm13\n\t"
                                                      "pcmpeqd %xmm14, %xmm14\n\t"
                                                      "pcmpeqd %xmm15, %xmm15\n\t"
                                                      // Round towards zero instead of to nearest.
                                                      "movl $0x7F80, 0x3C(%rsp)\n\t"
                                                      "ldmxcsr 0x3C(%rsp)\n\t"
                                                      "movq 40(%r10), %rcx\n\t"
                                                      "movq 48(%r10), %rdx\n\t"
                                                      "callq *32(%r10)\n\t"
                                                      "ud2\n"
                                                      "1:\n\t"
                                                      "stmxcsr 0x3C(%rsp)\n\t"
                                                      "movq 0x28(%rsp), %r11\n\t"
                                                      "movq 0x30(%rsp), %r10\n\t"
                                                      "movq %r10, 0(%r11)\n\t"
                                                      "movq %rax, 16(%r11)\n\t"
                                                      "movq %rbx, 24(%r11)\n\t"
                                                      "movq %rbp, 32(%r11)\n\t"
                                                      "movq %rsi, 40(%r11)\n\t"
                                                      "movq %rdi, 48(%r11)\n\t"
                                                      "movq %r12, 56(%r11)\n\t"
                                                      "movq %r13, 64(%r11)\n\t"
                                                      "movq %r14, 72(%r11)\n\t"
                                                      "movq %r15, 80(%r11)\n\t"
                                                      "movdqu %xmm6, 88(%r11)\n\t"
                                                      "movdqu %xmm7, 104(%r11)\n\t"
                                                      "movdqu %xmm8, 120(%r11)\n\t"
                                                      "movdqu %xmm9, 136(%r11)\n\t"
                                                      "movdqu %xmm10, 152(%r11)\n\t"
                                                      "movdqu %xmm11, 168(%r11)\n\t"
                                                      "movdqu %xmm12, 184(%r11)\n\t"
                                                      "movdqu %xmm13, 200(%r11)\n\t"
                                                      "movdqu %xmm14, 216(%r11)\n\t"
                                                      "movdqu %xmm15, 232(%r11)\n\t"
                                                      "movl 0x38(%rsp), %r10d\n\t"
                                                      "movl %r10d, 248(%r11)\n\t"
                                                      "movl 0x3C(%rsp), %r10d\n\t"
                                                      "movl %r10d, 252(%r11)\n\t"
                                                      // Give the caller its own MXCSR back whatever happened.
                                                      "ldmxcsr 0x38(%rsp)\n\t"
                                                      "addq $0x48, %rsp\n\t"
                                                      "popq %r15\n\t"
                                                      "popq %r14\n\t"
                                                      "popq %r13\n\t"
                                                      "popq %r12\n\t"
                                                      "popq %rbp\n\t"
                                                      "popq %rbx\n\t"
                                                      "retq\n\t"
                                                      ".size ZuldTestJumpProbe, . - ZuldTestJumpProbe\n\t");

#undef ZULD_MARKER
#undef ZULD_XMM_MARKER

namespace emu::test {
namespace {

using SetJumpLongJumpTest = LibraryTest;

// The module's ExitDriver, kept in a global because the entry points below have a fixed signature
// and cannot be handed it. Each test sets it before running an entry.
decltype(ExitDriver) *gExitDriver;
// Becomes true only if ExitDriver comes back to the code that called it inside ExitingEntry.
bool gPassedExitDriver;

// The status depends on the handle, so it also shows that the handle was passed on: 0x1234 gives
// EFI_UNSUPPORTED, anything else EFI_LOAD_ERROR.
EFI_STATUS EFIAPI ReturningEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ImageHandle == reinterpret_cast<EFI_HANDLE>(0x1234) ? EFI_UNSUPPORTED : EFI_LOAD_ERROR;
}

// Recurses down to 0 and leaves from there. Started with 5, six calls of this function are open
// when ExitDriver runs, and the jump has to drop them all together with ExitingEntry.
__attribute__((noinline)) void LeaveFromDeepInside(int Depth) {
  if (Depth > 0) {
    LeaveFromDeepInside(Depth - 1);
  } else {
    gExitDriver(EFI_ACCESS_DENIED);
  }
  // Reached only when ExitDriver returned, and then on each level on the way out.
  gPassedExitDriver = true;
}

EFI_STATUS EFIAPI ExitingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LeaveFromDeepInside(5);
  gPassedExitDriver = true;
  // Differs from the status given to ExitDriver, so an entry that wrongly ran to its end would
  // also show in the result.
  return EFI_SUCCESS;
}

// Clobbers every preserved register and MXCSR, then leaves by ExitDriver.
EFI_STATUS EFIAPI ClobberingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The clobber list makes the compiler save these registers on entry and restore them before the
  // return. ExitDriver leaves before that restore, so the caller's values can come back only
  // through the jump. A 32-bit xorl clears all 64 bits of its register. RBP is not touched, as the
  // compiler may be using it as the frame pointer.
  __asm__ volatile("xorl %%ebx, %%ebx\n\t"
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
                   : "rbx", "rdi", "rsi", "r12", "r13", "r14", "r15", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
                     "xmm14", "xmm15");
  // Round towards zero instead of to nearest.
  const uint32_t Mxcsr = 0x7F80;
  // No clobber entry covers this change, so the compiler would not undo it even on a normal
  // return.
  __asm__ volatile("ldmxcsr %0" : : "m"(Mxcsr));
  gExitDriver(EFI_ACCESS_DENIED);
  // Were ExitDriver to return, the harness would see EFI_SUCCESS where the row expects
  // EFI_ACCESS_DENIED.
  return EFI_SUCCESS;
}

TEST_F(SetJumpLongJumpTest, DriverEntryStatusComesFromItsReturnOrFromExitDriver) {
  // Runs an entry with the given handle and table and hands back its status, whether the entry
  // returned it or gave it to ExitDriver.
  auto *Run = MODULE_FUNCTION(Module, UefiDriverEntryPointRunUnderJump);
  gExitDriver = MODULE_FUNCTION(Module, ExitDriver);
  gPassedExitDriver = false;

  // The plain return comes first, so the path without any jump is checked before a jump has taken
  // place.
  EXPECT_EQ(Run(ReturningEntry, reinterpret_cast<EFI_HANDLE>(0x1234), nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Run(ExitingEntry, nullptr, nullptr), EFI_ACCESS_DENIED);
  EXPECT_FALSE(gPassedExitDriver) << "ExitDriver returned into the driver entry";
  // Again, so a stale jump context would show.
  EXPECT_EQ(Run(ExitingEntry, nullptr, nullptr), EFI_ACCESS_DENIED);
  // Back to an entry that returns, after two that jumped. Its status differs from all earlier
  // ones, so a result left over from a previous run could not pass.
  EXPECT_EQ(Run(ReturningEntry, nullptr, nullptr), EFI_LOAD_ERROR);

  // Outside the entry there is nowhere to jump: ExitDriver returns.
  gExitDriver(EFI_SUCCESS);
}

// Each row goes through the harness, which fills the registers with markers, makes the call and
// records what it finds after the last return. The first three rows jump straight from LongJump to
// SetJump's return; the last one checks that a whole driver entry run looks like an ordinary call
// to its caller.
TEST_F(SetJumpLongJumpTest, TheCallerOfSetJumpFindsEveryPreservedRegister) {
  gExitDriver = MODULE_FUNCTION(Module, ExitDriver);
  const void *Set = reinterpret_cast<const void *>(MODULE_FUNCTION(Module, SetJump));
  const void *Jump = reinterpret_cast<const void *>(MODULE_FUNCTION(Module, LongJump));
  // Probed as First with no Then: the jump happens inside this function, between ExitDriver and
  // the SetJump it made itself.
  const void *Run = reinterpret_cast<const void *>(MODULE_FUNCTION(Module, UefiDriverEntryPointRunUnderJump));
  BASE_LIBRARY_JUMP_BUFFER Buffer;
  // The harness passes its arguments as plain 64-bit values, so the buffer's address is turned
  // into one. The rows share the buffer, and each SetJump fills it anew before the matching
  // LongJump reads it.
  const UINT64 At = reinterpret_cast<UINT64>(&Buffer);

  const struct {
    const char *What;
    JumpProbeCall Call;
    // 2 for the SetJump rows, which come back once directly and once through LongJump. The
    // ExitDriver row has 1, because there the second return of SetJump stays inside the probed
    // function.
    UINT64 Returns;
    // SetJump returns 0 when called directly, which is how its caller tells that return from a
    // jump.
    UINT64 FirstReturn;
    // The value given to LongJump must arrive whole in RAX: 0x8000000000000007 cut to 32 bits
    // would arrive as 7.
    UINT64 LastReturn;
  } Rows[] = {
      {"LongJump with 1", {Set, {At}, Jump, {At, 1}}, 2, 0, 1},
      {"LongJump with 0xE0", {Set, {At}, Jump, {At, 0xE0}}, 2, 0, 0xE0},
      {"LongJump with the top bit set", {Set, {At}, Jump, {At, 0x8000000000000007ULL}}, 2, 0, 0x8000000000000007ULL},
      {"ExitDriver from a driver entry that clobbers them all",
       {Run, {reinterpret_cast<UINT64>(ClobberingEntry), 0, 0}, nullptr, {}},
       1,
       EFI_ACCESS_DENIED,
       EFI_ACCESS_DENIED},
  };
  // Same order as the Integer array below, so one index serves the name, the register and its
  // marker.
  const char *const Names[] = {"RBX", "RBP", "RSI", "RDI", "R12", "R13", "R14", "R15"};
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.What);
    JumpRegisters Out;
    // A pattern that matches neither a marker nor an expected return, so a register or return
    // value the harness did not store fails its check.
    std::memset(&Out, 0xCC, sizeof(Out));
    ZuldTestJumpProbe(&Row.Call, &Out);
    EXPECT_EQ(Out.Returns, Row.Returns);
    EXPECT_EQ(Out.FirstReturn, Row.FirstReturn);
    EXPECT_EQ(Out.LastReturn, Row.LastReturn);

    // Collected by name rather than by walking the struct from Rbx, so the loop does not index
    // across separate members.
    const UINT64 Integer[] = {Out.Rbx, Out.Rbp, Out.Rsi, Out.Rdi, Out.R12, Out.R13, Out.R14, Out.R15};
    for (size_t Index = 0; Index < ARRAY_SIZE(Integer); Index++) {
      // Index 0 is RBX with marker ...01, and index 7 is R15 with ...08.
      EXPECT_EQ(Integer[Index], 0x5A5A5A5A00000001ULL + Index) << Names[Index];
    }
    for (size_t Index = 0; Index < ARRAY_SIZE(Out.Xmm); Index++) {
      // The array starts at XMM6: index 3 is XMM9, whose marker ends in A3.
      const UINT64 Marker = 0x5A5A5A5A000000A0ULL + Index;
      EXPECT_EQ(Out.Xmm[Index][0], Marker) << "XMM" << Index + 6 << " low";
      EXPECT_EQ(Out.Xmm[Index][1], Marker) << "XMM" << Index + 6 << " high";
    }
    // Compared with the value found on entry, not with a constant, since the harness keeps
    // whatever its caller had. In every row MXCSR was changed to 0x7F80 on the way, so equality
    // means the jump restored it.
    EXPECT_EQ(Out.MxcsrAfter, Out.MxcsrBefore) << "MXCSR";
  }
}

} // namespace
} // namespace emu::test
