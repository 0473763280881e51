// The register wipes are assembly of their own, not inline assembly in C++:
// with a function's body in view (the same unit, or any build with link-time
// optimisation) GCC trusts the clobbers that body declares and keeps a
// caller's values in the vector registers across the call. A body it cannot
// see clobbers what the x86-64 ABI says a call clobbers, every vector
// register included, which is exactly what these do.
//
// The instructions are the assembler's business: the files that call these
// are built with the vector flags, this one needs none.

#if defined(__x86_64__)

    .text

// ymm0 to ymm15 (vzeroall): all that code for AVX2 uses.
    .globl crypto_wipe_avx_registers
    .type crypto_wipe_avx_registers, @function
    .p2align 4
crypto_wipe_avx_registers:
    .cfi_startproc
    vzeroall
    ret
    .cfi_endproc
    .size crypto_wipe_avx_registers, . - crypto_wipe_avx_registers

// All 32 AVX-512 registers: vzeroall leaves zmm16 to zmm31 as they are.
    .globl crypto_wipe_avx512_registers
    .type crypto_wipe_avx512_registers, @function
    .p2align 4
crypto_wipe_avx512_registers:
    .cfi_startproc
    vpxord %zmm16, %zmm16, %zmm16
    vpxord %zmm17, %zmm17, %zmm17
    vpxord %zmm18, %zmm18, %zmm18
    vpxord %zmm19, %zmm19, %zmm19
    vpxord %zmm20, %zmm20, %zmm20
    vpxord %zmm21, %zmm21, %zmm21
    vpxord %zmm22, %zmm22, %zmm22
    vpxord %zmm23, %zmm23, %zmm23
    vpxord %zmm24, %zmm24, %zmm24
    vpxord %zmm25, %zmm25, %zmm25
    vpxord %zmm26, %zmm26, %zmm26
    vpxord %zmm27, %zmm27, %zmm27
    vpxord %zmm28, %zmm28, %zmm28
    vpxord %zmm29, %zmm29, %zmm29
    vpxord %zmm30, %zmm30, %zmm30
    vpxord %zmm31, %zmm31, %zmm31
    vzeroall
    ret
    .cfi_endproc
    .size crypto_wipe_avx512_registers, . - crypto_wipe_avx512_registers

#endif

// The stack need not be executable because of this file.
    .section .note.GNU-stack, "", @progbits
