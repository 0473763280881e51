#ifndef VARNHOLDE_CRYPTO_STRIBOG_H
#define VARNHOLDE_CRYPTO_STRIBOG_H

#include <array>
#include <cstdint>

namespace Varnholde
{
    // GOST R 34.11-2012 with a 512-bit digest. Every 64-byte value here is a
    // big-endian byte string: index 0 holds the most significant byte.
    //
    // This is the volume format's hash, not the standard's to the letter:
    // an update absorbs its data from the end towards the start and holds
    // back the leading bytes, the 512-bit additions pass on only the carry of
    // the two bytes themselves, and a final part of exactly 64 bytes is
    // absorbed without padding. One update of fewer than 64 bytes followed by
    // final gives the standard digest. Header keys of stored volumes depend
    // on every one of these rules.
    //
    // The record holds no pointers: callers copy and wipe it byte by byte.
    struct stribog_ctx
    {
        uint8_t N[64];          // absorbed message bits (wraps at 2^24)
        uint8_t h[64];          // chaining value; the digest after final
        uint8_t buffered;       // bytes held in buffer, 0 to 64
        uint8_t buffer[64];
        uint8_t block_bits[64]; // added to N per absorbed block
        uint8_t zero_block[64]; // counter argument of the closing compressions
        uint8_t Sigma[64];      // checksum of the absorbed blocks
    };

    void stribog_init(stribog_ctx *ctx);
    void stribog_update(stribog_ctx *ctx, const uint8_t *data, uint32_t length);

    // Does not reset the record: a later update continues from its state.
    void stribog_final(stribog_ctx *ctx, uint8_t *digest);

    // The compression function h := g_n(h, m).
    void stribog_g(const uint8_t *n, uint8_t *h, const uint8_t *m);

    // block := L(P(S(block))), in place.
    void stribog_lps(uint8_t *block);

    // Iteration constants C1 to C12, most significant byte first.
    extern const uint8_t stribog_c[12][64];

    // The same constants as rows: row i holds bytes 8i to 8i + 7, the first
    // of them most significant.
    extern const std::array<std::array<uint64_t, 8>, 12> stribog_c_rows;

    // Entry [k][x] is l applied to the word holding pi(x) in byte k (byte 0
    // least significant): S, P and L of one output row in eight lookups.
    extern const std::array<std::array<uint64_t, 256>, 8> stribog_lps_table;
}

#endif
