#ifndef VARNHOLDE_CRYPTO_VECTORBLOCKFUNCTIONS_H
#define VARNHOLDE_CRYPTO_VECTORBLOCKFUNCTIONS_H

#include "crypto/Gost28147.h"
#include "crypto/GrasshopperFast.h"

// x86-64 only: the forms of the block functions and of the XTS whitening
// for vector instruction sets, each in a file of its own built with its
// set's flags (Gost28147Avx2.cpp, Gost28147Avx512.cpp, GrasshopperAvx512.cpp,
// XtsWhiteningAvx512.cpp). Each gives exactly the results of its portable
// twin and may run only where the processor reports the set; CipherPath
// chooses them. They leave no key material in vector registers or in the
// stack below their caller.

namespace Varnholde
{
    // gost_encrypt_blocks and gost_decrypt_blocks: eight blocks per register
    // with AVX2 (the table looked up with vpshufb), sixteen with AVX-512 F,
    // BW and VBMI (vpermb). For any schedule that gost_set_key wrote
    // (entries of four bits in their places), whatever its key words.
    void gost_encrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
    void gost_decrypt_blocks_avx2(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
    void gost_encrypt_blocks_avx512(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
    void gost_decrypt_blocks_avx512(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);

    // grasshopper_fast_encrypt_blocks and grasshopper_fast_decrypt_blocks
    // with AVX-512 F, BW and VBMI and GFNI: sixty-four blocks at a time,
    // byte-sliced. Only the encryption round keys of the schedule are read.
    void grasshopper_encrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
    void grasshopper_decrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);

    // xts_whiten_128 and xts_whiten_64 (XtsWhitening.h) with AVX-512 F and BW.
    void xts_whiten_128_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
    void xts_whiten_64_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
}

#endif
