#include "crypto/Whirlpool.h"

#include <string.h>

#include "crypto/CryptoWipe.h"
#include "crypto/WhirlpoolTables.h"

#define WHIRLPOOL_UNROLL _Pragma("GCC unroll 10")

namespace Varnholde
{
    namespace
    {
        // Byte t of a word, byte 0 being the most significant.
        inline unsigned WordByte(uint64_t word, int t)
        {
            return static_cast<unsigned>(word >> (56 - 8 * t)) & 0xFF;
        }

        // One round of rho: b[i] = XOR over t of Ct[byte t of a[(i - t) mod 8]].
        // Fully unrolled, so that both arrays live in registers.
        inline void Rho(const uint64_t (&a)[8], uint64_t (&b)[8])
        {
            WHIRLPOOL_UNROLL
            for (int i = 0; i < 8; ++i)
            {
                uint64_t word = 0;
                WHIRLPOOL_UNROLL
                for (int t = 0; t < 8; ++t)
                    word ^= whirlpool_c[t][WordByte(a[(i - t) & 7], t)];
                b[i] = word;
            }
        }

        // The bits in buffer are what buffer_bits counts. A finalised record
        // keeps its old count but leaves buffer_pos at 32; carrying on from
        // that position would run past the end of buffer before the count
        // reaches a full block. So the position always follows the count, and
        // the unused low bits of the current byte are cleared, as they are in a
        // record that took its data without a finalisation in between.
        void AlignPositionWithCount(whirlpool_ctx *ctx)
        {
            const int held = ctx->buffer_bits % 8;
            ctx->buffer_pos = ctx->buffer_bits / 8;
            ctx->buffer[ctx->buffer_pos] &= static_cast<uint8_t>(0xFF00 >> held);
        }

        void AddToBitLength(whirlpool_ctx *ctx, uint32_t bits)
        {
            uint64_t value = bits;
            unsigned carry = 0;
            for (int i = 31; i >= 0 && (value != 0 || carry != 0); --i)
            {
                carry += ctx->bit_length[i] + static_cast<unsigned>(value & 0xFF);
                ctx->bit_length[i] = static_cast<uint8_t>(carry);
                carry >>= 8;
                value >>= 8;
            }
        }

        // Compresses when the buffer is full and starts it over.
        void CompressIfFull(whirlpool_ctx *ctx)
        {
            if (ctx->buffer_bits == 512)
            {
                whirlpool_transform(ctx);
                ctx->buffer_bits = 0;
                ctx->buffer_pos = 0;
            }
        }
    }

    namespace
    {
        // Whole bytes onto a whole-byte buffer: what the bit-wise path below
        // does, a block at a time. Each byte goes to buffer_pos, every full
        // buffer is compressed, and the byte after the last one is cleared.
        void AddWholeBytes(const uint8_t *data, uint32_t count, whirlpool_ctx *ctx)
        {
            while (count > 0)
            {
                const uint32_t take = count < uint32_t(64 - ctx->buffer_pos) ? count : uint32_t(64 - ctx->buffer_pos);
                memcpy(ctx->buffer + ctx->buffer_pos, data, take);
                ctx->buffer_pos += static_cast<int32_t>(take);
                ctx->buffer_bits += static_cast<int32_t>(8 * take);
                data += take;
                count -= take;
                CompressIfFull(ctx);
            }
            ctx->buffer[ctx->buffer_pos] = 0;
        }
    }

    void whirlpool_init(whirlpool_ctx *ctx)
    {
        memset(ctx->bit_length, 0, sizeof(ctx->bit_length));
        ctx->buffer_bits = 0;
        ctx->buffer_pos = 0;
        ctx->buffer[0] = 0;
        memset(ctx->hash, 0, sizeof(ctx->hash));
    }

    void whirlpool_transform(whirlpool_ctx *ctx)
    {
        uint64_t block[8], key[8], state[8], next[8];
        WHIRLPOOL_UNROLL
        for (int i = 0; i < 8; ++i)
        {
            block[i] = 0;
            WHIRLPOOL_UNROLL
            for (int j = 0; j < 8; ++j)
                block[i] = block[i] << 8 | ctx->buffer[8 * i + j];
            key[i] = ctx->hash[i];
            state[i] = block[i] ^ key[i];
        }

        WHIRLPOOL_UNROLL
        for (int round = 1; round <= 10; ++round)
        {
            Rho(key, next);
            next[0] ^= whirlpool_rc[round];
            WHIRLPOOL_UNROLL
            for (int i = 0; i < 8; ++i)
                key[i] = next[i];

            Rho(state, next);
            WHIRLPOOL_UNROLL
            for (int i = 0; i < 8; ++i)
                state[i] = next[i] ^ key[i];
        }

        WHIRLPOOL_UNROLL
        for (int i = 0; i < 8; ++i)
            ctx->hash[i] ^= state[i] ^ block[i];
        crypto_wipe(block, sizeof(block));
        crypto_wipe(key, sizeof(key));
        crypto_wipe(state, sizeof(state));
        crypto_wipe(next, sizeof(next));
    }

    void whirlpool_add(const uint8_t *data, uint32_t bits, whirlpool_ctx *ctx)
    {
        AlignPositionWithCount(ctx);
        AddToBitLength(ctx, bits);

        const int used = ctx->buffer_bits % 8;
        const int gap = (8 - static_cast<int>(bits % 8)) % 8;

        if (used == 0 && gap == 0)
        {
            AddWholeBytes(data, bits / 8, ctx);
            return;
        }

        uint32_t remaining = bits;
        unsigned b;

        while (remaining > 8)
        {
            b = ((data[0] << gap) & 0xFF) | (data[1] >> (8 - gap));
            ctx->buffer[ctx->buffer_pos++] |= static_cast<uint8_t>(b >> used);
            ctx->buffer_bits += 8 - used;
            CompressIfFull(ctx);
            ctx->buffer[ctx->buffer_pos] = static_cast<uint8_t>(b << (8 - used));
            ctx->buffer_bits += used;
            remaining -= 8;
            ++data;
        }

        if (remaining > 0)
        {
            b = (data[0] << gap) & 0xFF;
            ctx->buffer[ctx->buffer_pos] |= static_cast<uint8_t>(b >> used);
        }
        else
        {
            b = 0;
        }

        if (used + remaining < 8)
        {
            ctx->buffer_bits += static_cast<int32_t>(remaining);
        }
        else
        {
            ++ctx->buffer_pos;
            ctx->buffer_bits += 8 - used;
            remaining -= 8 - used;
            CompressIfFull(ctx);
            ctx->buffer[ctx->buffer_pos] = static_cast<uint8_t>(b << (8 - used));
            ctx->buffer_bits += static_cast<int32_t>(remaining);
        }
    }

    void whirlpool_finalize(whirlpool_ctx *ctx, uint8_t *digest)
    {
        AlignPositionWithCount(ctx);

        // The bit after the message, then zeros up to the length field.
        ctx->buffer[ctx->buffer_pos] |= static_cast<uint8_t>(0x80U >> (ctx->buffer_bits % 8));
        ++ctx->buffer_pos;

        if (ctx->buffer_pos > 32)
        {
            memset(ctx->buffer + ctx->buffer_pos, 0, 64 - ctx->buffer_pos);
            whirlpool_transform(ctx);
            ctx->buffer_pos = 0;
        }
        memset(ctx->buffer + ctx->buffer_pos, 0, 32 - ctx->buffer_pos);
        memcpy(ctx->buffer + 32, ctx->bit_length, 32);
        whirlpool_transform(ctx);

        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                digest[8 * i + j] = static_cast<uint8_t>(ctx->hash[i] >> (56 - 8 * j));

        ctx->buffer_pos = 32;
    }
}
