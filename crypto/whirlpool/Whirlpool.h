#ifndef VARNHOLDE_CRYPTO_WHIRLPOOL_H
#define VARNHOLDE_CRYPTO_WHIRLPOOL_H

#include <cstdint>

namespace Varnholde
{
    // Whirlpool as standardised in ISO/IEC 10118-3 (512-bit digest).
    //
    // The record holds no pointers: callers copy and wipe it byte by byte.
    struct whirlpool_ctx
    {
        uint8_t bit_length[32]; // message bits added, big-endian 256-bit number
        uint8_t buffer[64];     // block being filled, from the top bit of byte 0
        int32_t buffer_bits;    // bits held in buffer, 0 to 511 between calls
        int32_t buffer_pos;     // byte of buffer taking the next bits
        uint64_t hash[8];       // chaining value, word i = bytes 8i..8i+7 big-endian
    };

    void whirlpool_init(whirlpool_ctx *ctx);

    // Appends bits bits of data, each byte from its top bit down. Callers
    // pass whole bytes (byte count * 8), so fewer than 2^29 bytes a call. A
    // count that is not a multiple of 8 takes the last bits of (bits + 7) / 8
    // bytes: the first byte gives only its low bits mod 8 bits, as in the
    // algorithm's reference implementation.
    //
    // A record that was finalised and not initialised again takes data as
    // though its buffer held the bits counted in buffer_bits: the random
    // number generator keeps mixing its pool this way. Such digests are not
    // the standard's, but every write stays inside the record.
    void whirlpool_add(const uint8_t *data, uint32_t bits, whirlpool_ctx *ctx);

    // Pads, compresses and writes the 64-byte digest; does not reset the record.
    void whirlpool_finalize(whirlpool_ctx *ctx, uint8_t *digest);

    // Compresses buffer into hash.
    void whirlpool_transform(whirlpool_ctx *ctx);
}

#endif
