#ifndef VARNHOLDE_CRYPTO_GRASSHOPPERAVX512_H
#define VARNHOLDE_CRYPTO_GRASSHOPPERAVX512_H

#include "crypto/GrasshopperFast.h"

namespace Varnholde
{
    // grasshopper_fast_encrypt_blocks and grasshopper_fast_decrypt_blocks for
    // processors with AVX-512 F, BW and VBMI and GFNI: sixty-four blocks at a
    // time, byte-sliced, with the same bytes as the portable functions. Only
    // the encryption round keys of the schedule are read. Only where the
    // processor reports those instruction sets.
    void grasshopper_encrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
    void grasshopper_decrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
}

#endif
