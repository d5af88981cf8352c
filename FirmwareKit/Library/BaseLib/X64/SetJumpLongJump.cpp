/** @file
  SetJump and the LongJump restore for the image: the non-volatile general
  registers of the Microsoft x64 convention and the return address. The image
  is built without SSE, so MXCSR and the XMM area of the buffer stay unused.
**/
#include "../BaseLibInternals.h"

extern "C" {

/**
  Saves the non-volatile general registers, the stack pointer of the caller
  and the return address into JumpBuffer (in RCX).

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
    "movq   %rbx, 0x00(%rcx)\n\t"
    "leaq   0x08(%rsp), %rax\n\t"
    "movq   %rax, 0x08(%rcx)\n\t"
    "movq   %rbp, 0x10(%rcx)\n\t"
    "movq   %rdi, 0x18(%rcx)\n\t"
    "movq   %rsi, 0x20(%rcx)\n\t"
    "movq   %r12, 0x28(%rcx)\n\t"
    "movq   %r13, 0x30(%rcx)\n\t"
    "movq   %r14, 0x38(%rcx)\n\t"
    "movq   %r15, 0x40(%rcx)\n\t"
    "movq   (%rsp), %rax\n\t"
    "movq   %rax, 0x48(%rcx)\n\t"
    "xorl   %eax, %eax\n\t"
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
    "movq   0x00(%rcx), %rbx\n\t"
    "movq   0x10(%rcx), %rbp\n\t"
    "movq   0x18(%rcx), %rdi\n\t"
    "movq   0x20(%rcx), %rsi\n\t"
    "movq   0x28(%rcx), %r12\n\t"
    "movq   0x30(%rcx), %r13\n\t"
    "movq   0x38(%rcx), %r14\n\t"
    "movq   0x40(%rcx), %r15\n\t"
    "movq   %rdx, %rax\n\t"
    "movq   0x08(%rcx), %rsp\n\t"
    "jmpq   *0x48(%rcx)\n\t"
    );
}

}
