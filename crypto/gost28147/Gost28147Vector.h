#ifndef VARNHOLDE_CRYPTO_GOST28147VECTOR_H
#define VARNHOLDE_CRYPTO_GOST28147VECTOR_H

#include "crypto/gost28147/Gost28147.h"

// x86-64 only: the block functions for vector instruction sets, each in a
// file of its own built with its set's flags (Gost28147Avx2.cpp,
// Gost28147Avx512.cpp). Each gives exactly the results of its portable twin
// and may run only where the processor reports the set; CipherPath chooses
// them. They leave no key material in vector registers or in the stack below
// their caller.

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

    // gost_xts_encrypt_units and gost_xts_decrypt_units (XtsRuns.h): the
    // whitening and the units' key words made in the registers beside the
    // rounds, the table once for the whole run.
    void gost_xts_encrypt_units_avx2(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers);
    void gost_xts_decrypt_units_avx2(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers);
    void gost_xts_encrypt_units_avx512(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers);
    void gost_xts_decrypt_units_avx512(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers);
}

#endif
