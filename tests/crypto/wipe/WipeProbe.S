// The probe of WipeProbe.h. It touches no memory below the stack pointer
// but the area it fills and copies, and no vector register between the
// call's return and the copy of the registers.

#if defined(__x86_64__)

    .text
    .globl wipe_probe_call
    .type wipe_probe_call, @function
    .p2align 4
wipe_probe_call:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov %rsp, %rbp
    .cfi_def_cfa_register %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    push %r9                    // stackSize; keeps the stack pointer a multiple of 16
    .cfi_offset %rbx, -24
    .cfi_offset %r12, -32
    .cfi_offset %r13, -40
    .cfi_offset %r14, -48
    .cfi_offset %r15, -56

    mov %rdi, %rbx              // call
    mov %rsi, %r12              // context
    mov %rdx, %r13              // registers
    mov %ecx, %r14d             // withAvx512
    mov %r8, %r15               // stack

    mov %rsp, %rdi
    sub %r9, %rdi
    mov %r9, %rcx
    mov $0x5C, %eax             // WipeProbeFill
    cld
    rep stosb

    mov %r12, %rdi
    call *%rbx

    test %r14d, %r14d
    jz 1f
    vmovdqu64 %zmm0, 0*64(%r13)
    vmovdqu64 %zmm1, 1*64(%r13)
    vmovdqu64 %zmm2, 2*64(%r13)
    vmovdqu64 %zmm3, 3*64(%r13)
    vmovdqu64 %zmm4, 4*64(%r13)
    vmovdqu64 %zmm5, 5*64(%r13)
    vmovdqu64 %zmm6, 6*64(%r13)
    vmovdqu64 %zmm7, 7*64(%r13)
    vmovdqu64 %zmm8, 8*64(%r13)
    vmovdqu64 %zmm9, 9*64(%r13)
    vmovdqu64 %zmm10, 10*64(%r13)
    vmovdqu64 %zmm11, 11*64(%r13)
    vmovdqu64 %zmm12, 12*64(%r13)
    vmovdqu64 %zmm13, 13*64(%r13)
    vmovdqu64 %zmm14, 14*64(%r13)
    vmovdqu64 %zmm15, 15*64(%r13)
    vmovdqu64 %zmm16, 16*64(%r13)
    vmovdqu64 %zmm17, 17*64(%r13)
    vmovdqu64 %zmm18, 18*64(%r13)
    vmovdqu64 %zmm19, 19*64(%r13)
    vmovdqu64 %zmm20, 20*64(%r13)
    vmovdqu64 %zmm21, 21*64(%r13)
    vmovdqu64 %zmm22, 22*64(%r13)
    vmovdqu64 %zmm23, 23*64(%r13)
    vmovdqu64 %zmm24, 24*64(%r13)
    vmovdqu64 %zmm25, 25*64(%r13)
    vmovdqu64 %zmm26, 26*64(%r13)
    vmovdqu64 %zmm27, 27*64(%r13)
    vmovdqu64 %zmm28, 28*64(%r13)
    vmovdqu64 %zmm29, 29*64(%r13)
    vmovdqu64 %zmm30, 30*64(%r13)
    vmovdqu64 %zmm31, 31*64(%r13)
    jmp 2f
1:
    vmovdqu %ymm0, 0*64(%r13)
    vmovdqu %ymm1, 1*64(%r13)
    vmovdqu %ymm2, 2*64(%r13)
    vmovdqu %ymm3, 3*64(%r13)
    vmovdqu %ymm4, 4*64(%r13)
    vmovdqu %ymm5, 5*64(%r13)
    vmovdqu %ymm6, 6*64(%r13)
    vmovdqu %ymm7, 7*64(%r13)
    vmovdqu %ymm8, 8*64(%r13)
    vmovdqu %ymm9, 9*64(%r13)
    vmovdqu %ymm10, 10*64(%r13)
    vmovdqu %ymm11, 11*64(%r13)
    vmovdqu %ymm12, 12*64(%r13)
    vmovdqu %ymm13, 13*64(%r13)
    vmovdqu %ymm14, 14*64(%r13)
    vmovdqu %ymm15, 15*64(%r13)
2:
    vzeroupper

    pop %rcx                    // stackSize
    mov %rsp, %rsi
    sub %rcx, %rsi
    sub $8, %rsi                // the area filled began 8 bytes lower, below the pushed stackSize
    mov %r15, %rdi
    rep movsb

    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size wipe_probe_call, . - wipe_probe_call

#endif

    .section .note.GNU-stack, "", @progbits
