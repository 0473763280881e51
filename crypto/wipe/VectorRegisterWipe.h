#ifndef VARNHOLDE_CRYPTO_VECTORREGISTERWIPE_H
#define VARNHOLDE_CRYPTO_VECTORREGISTERWIPE_H

// x86-64 only. The vector block functions leave key words, substitution
// tables and round keys in vector registers; these zero the registers once
// such a function is done, as the stack is cleared after it. They are
// written in assembly (VectorRegisterWipe.S), hence the C names.

namespace Varnholde
{
    extern "C"
    {
        // ymm0 to ymm15 (vzeroall): all that code for AVX2 uses.
        void crypto_wipe_avx_registers();

        // All 32 AVX-512 registers, zmm16 to zmm31 included (vzeroall leaves
        // them as they are). Only where the processor has AVX-512.
        void crypto_wipe_avx512_registers();
    }
}

#endif
