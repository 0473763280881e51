#ifndef VARNHOLDE_CRYPTO_GRASSHOPPERVECTOR_H
#define VARNHOLDE_CRYPTO_GRASSHOPPERVECTOR_H

#include "crypto/grasshopper/GrasshopperFast.h"

// x86-64 only: the block functions for vector instruction sets, in a file of
// their own built with that set's flags (GrasshopperAvx512.cpp). They give
// exactly the results of their portable twins and may run only where the
// processor reports the set; CipherPath chooses them. They leave no key
// material in vector registers or in the stack below their caller.

namespace Varnholde
{
    // grasshopper_fast_encrypt_blocks and grasshopper_fast_decrypt_blocks
    // with AVX-512 F, BW and VBMI and GFNI: sixty-four blocks at a time,
    // byte-sliced. Only the encryption round keys of the schedule are read.
    void grasshopper_encrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
    void grasshopper_decrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);

    // grasshopper_xts_encrypt_blocks and grasshopper_xts_decrypt_blocks
    // (XtsRuns.h): the whitening made in the registers beside the rounds.
    void grasshopper_xts_encrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks);
    void grasshopper_xts_decrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks);
}

#endif
