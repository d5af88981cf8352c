// The base library's pure functions: the jump buffer the entry point runs
// the driver under, 64-bit shifts, string lengths and GUID comparison.
#include <Base.h>
#include <Library/BaseLib.h>

#include "FirmwareModule.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

// What the SetJump caller finds in its registers after LongJump.
struct JumpRegisters {
  // RAX after the direct return from SetJump, which has to be 0. The probe writes this slot before
  // LongJump and the rest of the struct after it.
  UINT64 FirstReturn;
  // RAX after control comes back through LongJump, which has to be the value LongJump was given.
  UINT64 SecondReturn;
  UINT64 Rbx, Rbp, Rsi, Rdi, R12, R13, R14, R15;
  // Both halves are kept because the convention preserves all 128 bits of these registers, so a
  // restore of the low quadword alone has to show up.
  UINT64 Xmm[10][2];  // XMM6-XMM15, low and high quadword
};

// The assembly stores through literal offsets from the Out pointer, so the layout is pinned here.
// Two return values take 16 bytes, eight integer registers bring the offset to 16 + 8 * 8 = 80,
// and ten 16-byte vector registers end it at 240. Reordering or adding a field means changing the
// store offsets in the probe as well.
static_assert(offsetof(JumpRegisters, Rbx) == 16 && offsetof(JumpRegisters, Xmm) == 80 && sizeof(JumpRegisters) == 240);

// The probe is written in assembly so that the registers checked are the
// ones the Microsoft x64 convention has a callee preserve, whatever the
// compiler's optimisation level: it loads a marker into each, calls SetJump,
// trashes them all and calls LongJump, then stores what the second return
// from SetJump finds. The markers are 0x5A5A5A5A00000001 to ...08 for the
// integer registers and ...A0 to ...A9 for XMM6 to XMM15.
//
//   ZuldTestJumpProbe (Set, Jump, Value, Out)
//
// Frame: 32 bytes of home space for the callee, the four arguments, a call
// counter, then the jump buffer at 0x48.
extern "C" __attribute__((visibility("hidden"))) void ZuldTestJumpProbe(decltype(SetJump) *Set, decltype(LongJump) *Jump,
                                                                        UINTN Value, JumpRegisters *Out);

// N is turned into text, not evaluated, so it has to be exactly two hex digits: 01 completes the
// 14 digits before it to a 64-bit constant, where a plain 1 would shift the whole marker.
#define ZULD_MARKER(Register, N) "movabsq $0x5A5A5A5A000000" #N ", " Register "\n\t"
// An immediate cannot be loaded into a vector register directly, so the marker goes through RAX,
// which is free at that point because SetJump takes its argument in RCX. The punpcklqdq copies the
// low quadword into the high one, so both halves carry the marker.
#define ZULD_XMM_MARKER(N, Xmm)                    \
  "movabsq $0x5A5A5A5A000000" #N ", %rax\n\t"      \
  "movq %rax, " Xmm "\n\t"                         \
  "punpcklqdq " Xmm ", " Xmm "\n\t"

// Arguments arrive in RDI, RSI, RDX and RCX, while the two callees take theirs in RCX and RDX. Six
// pushes plus 0x168 bytes leave RSP 16-byte aligned at each call. The counter is kept on the stack
// because registers cannot carry it across the jump: the increment after the SetJump call runs
// twice, giving 1 on the direct return, which goes on to trash and jump, and 2 on the second,
// which branches to the stores. Should LongJump ever return, ud2 traps at once instead of falling
// into the stores.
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
        "subq $0x168, %rsp\n\t"
        "movq %rdi, 0x20(%rsp)\n\t"
        "movq %rsi, 0x28(%rsp)\n\t"
        "movq %rdx, 0x30(%rsp)\n\t"
        "movq %rcx, 0x38(%rsp)\n\t"
        "movq $0, 0x40(%rsp)\n\t"
        ZULD_MARKER("%rbx", 01) ZULD_MARKER("%rbp", 02) ZULD_MARKER("%rsi", 03) ZULD_MARKER("%rdi", 04)
        ZULD_MARKER("%r12", 05) ZULD_MARKER("%r13", 06) ZULD_MARKER("%r14", 07) ZULD_MARKER("%r15", 08)
        ZULD_XMM_MARKER(A0, "%xmm6") ZULD_XMM_MARKER(A1, "%xmm7") ZULD_XMM_MARKER(A2, "%xmm8")
        ZULD_XMM_MARKER(A3, "%xmm9") ZULD_XMM_MARKER(A4, "%xmm10") ZULD_XMM_MARKER(A5, "%xmm11")
        ZULD_XMM_MARKER(A6, "%xmm12") ZULD_XMM_MARKER(A7, "%xmm13") ZULD_XMM_MARKER(A8, "%xmm14")
        ZULD_XMM_MARKER(A9, "%xmm15")
        "leaq 0x48(%rsp), %rcx\n\t"
        "callq *0x20(%rsp)\n\t"
        "incq 0x40(%rsp)\n\t"
        "cmpq $1, 0x40(%rsp)\n\t"
        "jne 1f\n\t"
        "movq 0x38(%rsp), %r10\n\t"
        "movq %rax, 0(%r10)\n\t"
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
        "leaq 0x48(%rsp), %rcx\n\t"
        "movq 0x30(%rsp), %rdx\n\t"
        "callq *0x28(%rsp)\n\t"
        "ud2\n"
        "1:\n\t"
        "movq 0x38(%rsp), %r10\n\t"
        "movq %rax, 8(%r10)\n\t"
        "movq %rbx, 16(%r10)\n\t"
        "movq %rbp, 24(%r10)\n\t"
        "movq %rsi, 32(%r10)\n\t"
        "movq %rdi, 40(%r10)\n\t"
        "movq %r12, 48(%r10)\n\t"
        "movq %r13, 56(%r10)\n\t"
        "movq %r14, 64(%r10)\n\t"
        "movq %r15, 72(%r10)\n\t"
        "movdqu %xmm6, 80(%r10)\n\t"
        "movdqu %xmm7, 96(%r10)\n\t"
        "movdqu %xmm8, 112(%r10)\n\t"
        "movdqu %xmm9, 128(%r10)\n\t"
        "movdqu %xmm10, 144(%r10)\n\t"
        "movdqu %xmm11, 160(%r10)\n\t"
        "movdqu %xmm12, 176(%r10)\n\t"
        "movdqu %xmm13, 192(%r10)\n\t"
        "movdqu %xmm14, 208(%r10)\n\t"
        "movdqu %xmm15, 224(%r10)\n\t"
        "addq $0x168, %rsp\n\t"
        "popq %r15\n\t"
        "popq %r14\n\t"
        "popq %r13\n\t"
        "popq %r12\n\t"
        "popq %rbp\n\t"
        "popq %rbx\n\t"
        "retq\n\t"
        ".size ZuldTestJumpProbe, . - ZuldTestJumpProbe\n\t");

namespace emu::test {
namespace {

using SetJumpFunction = decltype(SetJump);
using LongJumpFunction = decltype(LongJump);

// The buffer has 0x168 - 0x48 = 288 bytes to itself. A larger one would run over the registers
// pushed above the frame and then the return address.
static_assert(0x48 + sizeof(BASE_LIBRARY_JUMP_BUFFER) <= 0x168, "jump buffer fits the probe's frame");

// One call of the probe makes the whole round trip. The test itself only interprets what was
// stored, so it needs no knowledge of the jump buffer's layout.
TEST(BaseLib, LongJumpReturnsItsValueFromSetJumpWithCalleeSavedRegisters) {
  SetJumpFunction *Set = FIRMWARE_FUNCTION(SetJump);
  LongJumpFunction *Jump = FIRMWARE_FUNCTION(LongJump);
  ASSERT_NE(Set, nullptr) << FirmwareModuleError();
  ASSERT_NE(Jump, nullptr) << FirmwareModuleError();

  const char *const Names[] = {"RBX", "RBP", "RSI", "RDI", "R12", "R13", "R14", "R15"};
  // The last value has bits at both ends, so passing it through a 32-bit register would return 7
  // and fail. Zero is left out because it could not be told from the direct return.
  for (UINTN Value : {UINTN{1}, UINTN{0xE0}, UINTN{0x8000000000000007ULL}}) {
    JumpRegisters Out;
    // The fill matches neither 0 nor a marker, so a slot the probe fails to write cannot pass by
    // accident.
    std::memset(&Out, 0xCC, sizeof(Out));
    ZuldTestJumpProbe(Set, Jump, Value, &Out);
    EXPECT_EQ(Out.FirstReturn, 0u) << "value " << Value;
    EXPECT_EQ(Out.SecondReturn, Value);

    // The order has to follow both Names and the marker numbers: index 0 is RBX with a marker
    // ending in 01, index 7 is R15 with one ending in 08.
    const UINT64 Integer[] = {Out.Rbx, Out.Rbp, Out.Rsi, Out.Rdi, Out.R12, Out.R13, Out.R14, Out.R15};
    for (size_t Index = 0; Index < ARRAY_SIZE(Integer); Index++) {
      EXPECT_EQ(Integer[Index], 0x5A5A5A5A00000001ULL + Index) << Names[Index] << ", value " << Value;
    }

    for (size_t Index = 0; Index < ARRAY_SIZE(Out.Xmm); Index++) {
      // Index 0 is XMM6 with a marker ending in A0, index 9 is XMM15 with one ending in A9.
      const UINT64 Marker = 0x5A5A5A5A000000A0ULL + Index;
      EXPECT_EQ(Out.Xmm[Index][0], Marker) << "XMM" << Index + 6 << " low, value " << Value;
      EXPECT_EQ(Out.Xmm[Index][1], Marker) << "XMM" << Index + 6 << " high, value " << Value;
    }
  }
}

TEST(BaseLib, ShiftsCoverTheWholeWord) {
  auto *Left = FIRMWARE_FUNCTION(LShiftU64);
  auto *Right = FIRMWARE_FUNCTION(RShiftU64);
  ASSERT_NE(Left, nullptr) << FirmwareModuleError();
  ASSERT_NE(Right, nullptr) << FirmwareModuleError();

  struct Row {
    UINT64 Operand;
    UINTN Count;
    UINT64 Left;
    UINT64 Right;
  };
  // Each row gives one operand and count with the result for both directions. For
  // 0x8000000000000001 by 1, the left shift loses the top bit and leaves 2, while the right shift
  // loses the low bit and brings in a zero at the top, leaving 0x4000000000000000. Counts stay
  // within 0 to 63, and 31, 32 and 63 sit where a shift built from 32-bit halves would go wrong.
  const Row Table[] = {
      {0x1, 0, 0x1, 0x1},
      {0x1, 1, 0x2, 0x0},
      {0x1, 31, 0x80000000ULL, 0x0},
      {0x1, 32, 0x100000000ULL, 0x0},
      {0x1, 63, 0x8000000000000000ULL, 0x0},
      {0x8000000000000001ULL, 1, 0x2, 0x4000000000000000ULL},
      {0x8000000000000000ULL, 63, 0x0, 0x1},
      {0xFFFFFFFFFFFFFFFFULL, 32, 0xFFFFFFFF00000000ULL, 0x00000000FFFFFFFFULL},
      {0x0123456789ABCDEFULL, 4, 0x123456789ABCDEF0ULL, 0x00123456789ABCDEULL},
  };
  for (const Row &R : Table) {
    EXPECT_EQ(Left(R.Operand, R.Count), R.Left) << std::hex << R.Operand << " << " << std::dec << R.Count;
    EXPECT_EQ(Right(R.Operand, R.Count), R.Right) << std::hex << R.Operand << " >> " << std::dec << R.Count;
  }
}

TEST(BaseLib, StringLengths) {
  auto *Ascii = FIRMWARE_FUNCTION(AsciiStrLen);
  auto *AsciiBounded = FIRMWARE_FUNCTION(AsciiStrnLenS);
  auto *Unicode = FIRMWARE_FUNCTION(StrLen);
  ASSERT_NE(Ascii, nullptr) << FirmwareModuleError();
  ASSERT_NE(AsciiBounded, nullptr) << FirmwareModuleError();
  ASSERT_NE(Unicode, nullptr) << FirmwareModuleError();

  const std::string Long(1000, 'z');
  EXPECT_EQ(Ascii(""), 0u);
  EXPECT_EQ(Ascii("MovraBarHMBXCTL"), 15u);
  // The literal holds more characters after the embedded terminator, and they must not be counted.
  EXPECT_EQ(Ascii("ab\0cd"), 2u);
  EXPECT_EQ(Ascii(Long.c_str()), 1000u);

  // The bound wins when it is shorter than the string, and the terminator wins when it comes
  // first, so bounds 2, 3 and 10 on a three-character string give 2, 3 and 3.
  EXPECT_EQ(AsciiBounded("abc", 2), 2u);
  EXPECT_EQ(AsciiBounded("abc", 3), 3u);
  EXPECT_EQ(AsciiBounded("abc", 10), 3u);
  EXPECT_EQ(AsciiBounded("abc", 0), 0u);
  // A null string has length 0 even under a nonzero bound, so the pointer must be tested before it
  // is read.
  EXPECT_EQ(AsciiBounded(nullptr, 10), 0u);

  EXPECT_EQ(Unicode(u""), 0u);
  // Each of these characters has a zero high byte, so a scan that looked for a zero byte instead
  // of a zero code unit would stop after the first one.
  EXPECT_EQ(Unicode(u"MovraBarHMBXCTL"), 15u);
  // Code units, not bytes: a character above 0xFF is still one.
  EXPECT_EQ(Unicode(u"\u00e9\u4e2d\u0100"), 3u);
  EXPECT_EQ(Unicode(u"a\0b"), 1u);
}

TEST(BaseLib, CompareGuidMatchesTheStoredLayout) {
  auto *Compare = FIRMWARE_FUNCTION(CompareGuid);
  ASSERT_NE(Compare, nullptr) << FirmwareModuleError();

  // ED32D533-99E6-4209-9CC0-2D72CDD998A7, from its fields and as the bytes
  // the EFI_GUID layout stores: little-endian Data1..Data3, then Data4.
  const GUID FromFields = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
  const UINT8 Stored[16] = {0x33, 0xD5, 0x32, 0xED, 0xE6, 0x99, 0x09, 0x42,
                            0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7};
  GUID FromBytes;
  // Copying the bytes into a real GUID gives the comparison a properly aligned object, which a
  // cast of the byte array would not guarantee.
  std::memcpy(&FromBytes, Stored, sizeof(FromBytes));

  EXPECT_TRUE(Compare(&FromFields, &FromBytes));
  EXPECT_TRUE(Compare(&FromBytes, &FromFields));

  // One bit is flipped in one byte at a time, sixteen GUIDs in all, so a comparison that skips any
  // part of the structure is caught and the message names the byte.
  for (size_t Index = 0; Index < sizeof(Stored); Index++) {
    UINT8 Changed[16];
    std::memcpy(Changed, Stored, sizeof(Changed));
    Changed[Index] ^= 0x01;
    GUID Other;
    std::memcpy(&Other, Changed, sizeof(Other));
    EXPECT_FALSE(Compare(&FromFields, &Other)) << "byte " << Index << " differs";
  }
}

} // namespace
} // namespace emu::test
