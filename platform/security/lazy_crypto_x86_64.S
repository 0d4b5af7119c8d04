// One stub for each of libcrypto's functions the helper calls, under the
// function's own name: it jumps through its slot, which lazy_crypto.cpp
// fills once the library is loaded. The first call of any of them loads it,
// keeping the argument registers.
        .macro KV_STUB name
        .text
        .globl \name
        .type \name, @function
        .p2align 4
\name:
        movq kv_lazy_\name(%rip), %r11
        testq %r11, %r11
        jz 1f
        jmp *%r11
1:      pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax
        // Seven pushes on the return address: the stack is 16-byte aligned.
        subq $128, %rsp
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        call kv_crypto_load
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $128, %rsp
        popq %rax
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        jmp *kv_lazy_\name(%rip)
        .size \name, .-\name
        .endm

#define KV_CRYPTO_FUNCTION(name) KV_STUB name
#include "platform/security/lazy_crypto_functions.h"

        .section .note.GNU-stack, "", @progbits
