/** @file
  SetJump and LongJump for the image: the non-volatile general registers of
  the Microsoft x64 convention and the return address. The image is built
  without SSE, so no XMM register needs saving.
**/
#include <Base.h>
#include <Library/BaseLib.h>

static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, Rbx) == 0, "asm offsets");
static_assert (__builtin_offsetof (BASE_LIBRARY_JUMP_BUFFER, R15) == 64, "asm offsets");

extern "C" {

__attribute__((naked, returns_twice))
UINTN
EFIAPI
SetJump (
  OUT BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer
  )
{
  __asm__ volatile (
    "movq %rbx, 0x00(%rcx)\n\t"
    "leaq 8(%rsp), %rdx\n\t"
    "movq %rdx, 0x08(%rcx)\n\t"
    "movq %rbp, 0x10(%rcx)\n\t"
    "movq %rdi, 0x18(%rcx)\n\t"
    "movq %rsi, 0x20(%rcx)\n\t"
    "movq %r12, 0x28(%rcx)\n\t"
    "movq %r13, 0x30(%rcx)\n\t"
    "movq %r14, 0x38(%rcx)\n\t"
    "movq %r15, 0x40(%rcx)\n\t"
    "movq (%rsp), %rdx\n\t"
    "movq %rdx, 0x48(%rcx)\n\t"
    "xorl %eax, %eax\n\t"
    "ret\n\t"
    );
}

__attribute__((naked, noreturn))
VOID
EFIAPI
LongJump (
  IN BASE_LIBRARY_JUMP_BUFFER  *JumpBuffer,
  IN UINTN                     Value
  )
{
  __asm__ volatile (
    "movq %rdx, %rax\n\t"
    "movq 0x00(%rcx), %rbx\n\t"
    "movq 0x08(%rcx), %rsp\n\t"
    "movq 0x10(%rcx), %rbp\n\t"
    "movq 0x18(%rcx), %rdi\n\t"
    "movq 0x20(%rcx), %rsi\n\t"
    "movq 0x28(%rcx), %r12\n\t"
    "movq 0x30(%rcx), %r13\n\t"
    "movq 0x38(%rcx), %r14\n\t"
    "movq 0x40(%rcx), %r15\n\t"
    "jmpq *0x48(%rcx)\n\t"
    );
}

}
