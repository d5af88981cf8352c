/** @file
  SetJump and the LongJump restore for the host build. Besides what the
  image saves, it keeps MXCSR and XMM6-XMM15: the host build is compiled with
  SSE, and Microsoft x64 callers expect those preserved across a call.
**/
#include "../BaseLibInternals.h"

extern "C" {

/**
  Saves the non-volatile general registers, the caller's stack pointer, the
  return address, MXCSR and XMM6-XMM15 into JumpBuffer (in RCX).

  @param[out] JumpBuffer  Where the context goes; 8-byte aligned, not NULL.

  @retval 0      Returned by the call itself.
  @retval other  The Value of the LongJump that resumed here.
**/
__attribute__((naked, returns_twice))
UINTN
EFIAPI
SetJump (
  OUT BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer
  )
{
  __asm__ volatile (
    "movq    %rbx, 0x00(%rcx)\n\t"
    "leaq    0x08(%rsp), %rax\n\t"
    "movq    %rax, 0x08(%rcx)\n\t"
    "movq    %rbp, 0x10(%rcx)\n\t"
    "movq    %rdi, 0x18(%rcx)\n\t"
    "movq    %rsi, 0x20(%rcx)\n\t"
    "movq    %r12, 0x28(%rcx)\n\t"
    "movq    %r13, 0x30(%rcx)\n\t"
    "movq    %r14, 0x38(%rcx)\n\t"
    "movq    %r15, 0x40(%rcx)\n\t"
    "movq    (%rsp), %rax\n\t"
    "movq    %rax, 0x48(%rcx)\n\t"
    "movq    $0, 0x50(%rcx)\n\t"
    "stmxcsr 0x50(%rcx)\n\t"
    "movdqu  %xmm6, 0x58(%rcx)\n\t"
    "movdqu  %xmm7, 0x68(%rcx)\n\t"
    "movdqu  %xmm8, 0x78(%rcx)\n\t"
    "movdqu  %xmm9, 0x88(%rcx)\n\t"
    "movdqu  %xmm10, 0x98(%rcx)\n\t"
    "movdqu  %xmm11, 0xa8(%rcx)\n\t"
    "movdqu  %xmm12, 0xb8(%rcx)\n\t"
    "movdqu  %xmm13, 0xc8(%rcx)\n\t"
    "movdqu  %xmm14, 0xd8(%rcx)\n\t"
    "movdqu  %xmm15, 0xe8(%rcx)\n\t"
    "xorl    %eax, %eax\n\t"
    "ret\n\t"
    );
}

/**
  Restores the context in JumpBuffer (RCX) and returns Value (RDX) from its
  SetJump.

  @param[in] JumpBuffer  A context saved by SetJump.
  @param[in] Value       What SetJump returns.
**/
__attribute__((naked, noreturn))
VOID
EFIAPI
InternalLongJump (
  IN BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer,
  IN UINTN                     Value
  )
{
  __asm__ volatile (
    "movq    0x00(%rcx), %rbx\n\t"
    "movq    0x10(%rcx), %rbp\n\t"
    "movq    0x18(%rcx), %rdi\n\t"
    "movq    0x20(%rcx), %rsi\n\t"
    "movq    0x28(%rcx), %r12\n\t"
    "movq    0x30(%rcx), %r13\n\t"
    "movq    0x38(%rcx), %r14\n\t"
    "movq    0x40(%rcx), %r15\n\t"
    "ldmxcsr 0x50(%rcx)\n\t"
    "movdqu  0x58(%rcx), %xmm6\n\t"
    "movdqu  0x68(%rcx), %xmm7\n\t"
    "movdqu  0x78(%rcx), %xmm8\n\t"
    "movdqu  0x88(%rcx), %xmm9\n\t"
    "movdqu  0x98(%rcx), %xmm10\n\t"
    "movdqu  0xa8(%rcx), %xmm11\n\t"
    "movdqu  0xb8(%rcx), %xmm12\n\t"
    "movdqu  0xc8(%rcx), %xmm13\n\t"
    "movdqu  0xd8(%rcx), %xmm14\n\t"
    "movdqu  0xe8(%rcx), %xmm15\n\t"
    "movq    %rdx, %rax\n\t"
    "movq    0x08(%rcx), %rsp\n\t"
    "jmpq    *0x48(%rcx)\n\t"
    );
}

}
