#ifndef VARNHOLDE_CRYPTO_GRASSHOPPERFAST_H
#define VARNHOLDE_CRYPTO_GRASSHOPPERFAST_H

#include <cstddef>
#include <cstdint>

// GOST R 34.12-2015 block cipher, table-driven fast path. It gives exactly
// the results of the reference functions in Grasshopper.h and is the one the
// sector path uses: each round is sixteen lookups in precomputed tables of
// the combined S and L transforms instead of 256 multiplications.
//
// Keys and blocks are in the standard's byte order, as for the reference.

namespace Varnholde
{
    // Round keys in the standard's byte order: K1..K10 for encryption, and for
    // decryption K10, L^-1(K9) .. L^-1(K2), K1 (the inverse rounds apply
    // L^-1 before the key addition is folded in).
    struct grasshopper_fast_schedule
    {
        uint8_t encrypt_keys[10][16];
        uint8_t decrypt_keys[10][16];
    };
    static_assert(sizeof(grasshopper_fast_schedule) == 320, "the fast schedule is a flat 320-byte record");

    // Expands a 32-byte key; the key is only read.
    void grasshopper_fast_set_key(const uint8_t *key, grasshopper_fast_schedule *schedule);

    // Encrypt or decrypt one 16-byte block. Input and output may be the same
    // buffer; a separate input buffer is left unchanged.
    void grasshopper_fast_encrypt_block(const grasshopper_fast_schedule *schedule, const uint8_t *in, uint8_t *out);
    void grasshopper_fast_decrypt_block(const grasshopper_fast_schedule *schedule, const uint8_t *in, uint8_t *out);

    // Encrypt or decrypt count consecutive 16-byte blocks in place, each on its
    // own (as in ECB). Several blocks are worked on side by side, so a data
    // unit goes through these faster than block by block.
    void grasshopper_fast_encrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
    void grasshopper_fast_decrypt_blocks(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count);
}

#endif
