#ifndef VARNHOLDE_CRYPTO_XTSRUNS_H
#define VARNHOLDE_CRYPTO_XTSRUNS_H

#include <cstddef>
#include <cstdint>

#include "crypto/gost28147/Gost28147.h"
#include "crypto/grasshopper/GrasshopperFast.h"

// XTS over a run of blocks in place: each block XORed with its whitening
// value before and after the cipher (XtsWhitening.h). A run starts at the
// beginning of a 512-byte data unit, 32 blocks of 16 bytes or 64 of 8
// bytes; its last unit may be short. Each unit has its tweak T (the
// encrypted unit number), 16 or 8 bytes. The vector paths whiten beside the
// cipher's rounds (their files); the forms here, the portable path's and
// any cipher's, whiten through a buffer on the stack that is wiped
// afterwards.

namespace Varnholde
{
    static constexpr size_t xts_unit_blocks_128 = 32;
    static constexpr size_t xts_unit_blocks_64 = 64;

    // A cipher over count blocks in place, with what it needs in context.
    typedef void (*xts_block_function)(const void *context, uint8_t *data, size_t count);

    // Any cipher: tweaks holds 16 bytes for each unit the run touches.
    void xts_run_128(uint8_t *data, size_t count, const uint8_t *tweaks, xts_block_function cipher, const void *context);
    // Any cipher, at most xts_unit_blocks_64 blocks, one unit.
    void xts_run_64(uint8_t *data, size_t count, const uint8_t *tweak, xts_block_function cipher, const void *context);

    // The portable path's, with the portable block functions. GOST 28147-89
    // in the volume format's 64-bit variant: each unit's key words are the
    // schedule's XORed with both little-endian 32-bit halves of its 8-byte
    // unit number (gost_xor_key); the table stays the schedule's.
    void gost_xts_encrypt_units(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers);
    void gost_xts_decrypt_units(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers);
    void grasshopper_xts_encrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks);
    void grasshopper_xts_decrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks);
}

#endif
