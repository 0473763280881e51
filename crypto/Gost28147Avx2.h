#ifndef VARNHOLDE_CRYPTO_GOST28147AVX2_H
#define VARNHOLDE_CRYPTO_GOST28147AVX2_H

#include "crypto/Gost28147.h"

namespace Varnholde
{
    // gost_encrypt_blocks and gost_decrypt_blocks for processors with AVX2:
    // eight blocks per register, the table looked up with vpshufb. The same
    // bytes as the portable functions for any schedule that gost_set_key
    // wrote (entries of four bits in their places), whatever its key words.
    // Only where the processor reports AVX2.
    void gost_encrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
    void gost_decrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
}

#endif
