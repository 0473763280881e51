#include "crypto/VectorRegisterWipe.h"

// The instructions are the assembler's business; the compiler needs no
// vector flags for them. Every vector register is call-clobbered in the
// x86-64 ABI, so functions of their own may zero them without a clobber
// list, which for zmm16 to zmm31 the compiler would accept only with
// AVX-512 enabled.

namespace Varnholde
{
    __attribute__((noinline)) void crypto_wipe_avx_registers()
    {
        asm volatile("vzeroall" ::: "memory");
    }

    __attribute__((noinline)) void crypto_wipe_avx512_registers()
    {
        asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
                     "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                     "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
                     "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                     "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
                     "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                     "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
                     "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                     "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
                     "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                     "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
                     "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                     "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
                     "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                     "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
                     "vpxord %%zmm31, %%zmm31, %%zmm31\n\t"
                     "vzeroall" ::: "memory");
    }
}
