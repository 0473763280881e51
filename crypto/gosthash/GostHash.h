#ifndef VARNHOLDE_CRYPTO_GOSTHASH_H
#define VARNHOLDE_CRYPTO_GOSTHASH_H

#include <array>
#include <cstdint>

namespace Varnholde
{
    // A 256-bit hash on GOST R 34.11-94 with the CryptoPro substitution
    // boxes and a zero start vector. Every 32-byte value is little-endian.
    //
    // This is the volume format's hash, not the standard's: from its second
    // use on U and on V, the key generation applies transformation A in
    // place, which yields (x2 ^ x3) || x4 || x3 || x2 instead of the
    // standard's (x1 ^ x2) || x4 || x3 || x2. Header keys of stored volumes
    // depend on it.
    //
    // The record holds no pointers: callers copy and wipe it byte by byte.
    struct gosthash_ctx
    {
        uint32_t byte_count;       // bytes of the full blocks absorbed
        uint32_t partial_count;    // bytes held in partial_block, 0 to 31
        uint8_t H[32];
        uint8_t Sigma[32];         // sum of the absorbed blocks modulo 2^256
        uint8_t partial_block[32];
    };

    void gosthash_init(gosthash_ctx *ctx);
    void gosthash_update(const uint8_t *data, uint32_t length, gosthash_ctx *ctx);

    // Leaves the record untouched: further updates continue the message.
    void gosthash_final(gosthash_ctx *ctx, uint8_t *digest);

    // One step of the hash: H := f(H, M).
    void gosthash_step(uint8_t *H, const uint8_t *M);

    // One GOST 28147-89 encryption with gosthash_sbox; key words and block
    // halves little-endian, as the volume cipher reads them.
    void gosthash_encrypt(const uint8_t *block, uint8_t *out, const uint8_t *key);

    // Returns c XOR (S(a + k) rotated left by 11).
    uint32_t gosthash_round(uint32_t a, uint32_t k, uint32_t c);

    // Transformation A from source to target. The two may be the same
    // block; the second half then reads the already shifted bytes (A*).
    void gosthash_a(const uint8_t *source, uint8_t *target);

    // Transformation psi, in place.
    void gosthash_psi(uint8_t *block);

    // RFC 4357 section 11.2 boxes, unshifted: row 0 is K8 and substitutes
    // the most significant four bits of a word, row 7 is K1.
    extern const uint8_t gosthash_sbox[8][16];

    // The constant C3, least significant byte first.
    extern const uint8_t gosthash_c3[32];

    // gosthash_sbox combined for the round: entry [j][b] is the substitution
    // of byte j (j = 0 the least significant) of a word holding b there and
    // zeros elsewhere, rotated left by 11. Built from gosthash_sbox at
    // compile time.
    extern const std::array<std::array<uint32_t, 256>, 4> gosthash_round_table;
}

#endif
