#ifndef VARNHOLDE_CRYPTO_GOST28147_H
#define VARNHOLDE_CRYPTO_GOST28147_H

#include <cstddef>
#include <cstdint>

namespace Varnholde
{
    // GOST 28147-89 simple substitution, one 8-byte block at a time, with a
    // substitution table derived from the key: the default table XORed with
    // the GOST R 34.11-2012 digest of the key. Keys and blocks are read as
    // little-endian 32-bit words (block half N1 = bytes 0 to 3).
    //
    // A schedule is a flat record: callers copy it with a plain memory copy
    // and wipe it themselves. Any number of threads may use one schedule.
    struct gost_key_schedule
    {
        uint32_t key[8];       // K0 to K7
        uint32_t sbox[8][16];  // row r substitutes bits 28-4r to 31-4r, stored pre-shifted there
    };
    static_assert(sizeof(gost_key_schedule) == 544, "the volume layer stores 544-byte schedules");

    // The key word of each of the 32 rounds.
    inline constexpr uint8_t gost_encryption_key_order[32] =
    {
        0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
        0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
    };
    inline constexpr uint8_t gost_decryption_key_order[32] =
    {
        0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
        7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0,
    };

    // The id-GostR3411-94-CryptoProParamSet table, unshifted; row 0 serves
    // the most significant four bits.
    extern const uint32_t gost_default_sbox[8][16];

    void gost_set_key(const uint8_t *key, gost_key_schedule *schedule);

    // Input and output may be the same buffer.
    void gost_encrypt_block(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule);
    void gost_decrypt_block(const uint8_t *in, uint8_t *out, const gost_key_schedule *schedule);

    // The same transform on count consecutive blocks, several at a time so
    // that their rounds overlap; each block gives exactly the bytes of the
    // single-block call. Input and output may be the same buffer, not
    // partly overlapping ones.
    void gost_encrypt_blocks(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);
    void gost_decrypt_blocks(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule);

    // Returns other XOR (S(n + k) rotated left by 11).
    uint32_t gost_round(uint32_t n, uint32_t k, uint32_t other, const uint32_t sbox[8][16]);

    // destination Kw := source Kw XOR (the XOR of count little-endian 32-bit
    // words of data), for the per-data-unit key words; the destination's
    // table is never written, and nothing at all when count is 0.
    void gost_xor_key(const gost_key_schedule *source, gost_key_schedule *destination,
                      const uint8_t *data, uint32_t count);
}

#endif
