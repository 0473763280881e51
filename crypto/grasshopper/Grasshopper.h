#ifndef VARNHOLDE_CRYPTO_GRASSHOPPER_H
#define VARNHOLDE_CRYPTO_GRASSHOPPER_H

#include <cstddef>
#include <cstdint>

// GOST R 34.12-2015 128-bit block cipher("Grasshopper", RFC 7801), reference
// implementation. Keys and blocks are byte strings in the standard's order:
// byte 0 is the most significant byte as the standard prints them.
//
// The schedule holds the ten round keys K1..K10 in working form: each 8-byte
// half of a 16-byte value is stored byte-reversed, i.e. as a little-endian
// 64-bit number whose most significant byte is the first byte of that half.
//
// Sector encryption should use the table-driven twin in GrasshopperFast.h,
// which gives the same results several times faster.

namespace Varnholde
{
    struct grasshopper_key_schedule
    {
        uint8_t round_keys[10][16];
    };
    static_assert(sizeof(grasshopper_key_schedule) == 160, "the schedule is a flat 160-byte record");

    // Expands a 32-byte key into the ten round keys; the key is only read.
    void grasshopper_set_key(const uint8_t *key, grasshopper_key_schedule *schedule);

    // Encrypt or decrypt one 16-byte block. Input and output may be the same
    // buffer; a separate input buffer is left unchanged.
    void grasshopper_encrypt_block(const grasshopper_key_schedule *schedule, const uint8_t *in, uint8_t *out);
    void grasshopper_decrypt_block(const grasshopper_key_schedule *schedule, const uint8_t *in, uint8_t *out);

    // Reverses the order of 8 bytes in place.
    void grasshopper_bswap64(uint8_t *data);

    // Per-data schedule: every 8-byte half of every round key of the source
    // is XORed with the XOR of the count 8-byte data blocks and written to the
    // destination(a copy of the source when count is 0).
    void grasshopper_xor_key(const grasshopper_key_schedule *source, grasshopper_key_schedule *destination, const uint8_t *data, size_t count);
}

#endif
