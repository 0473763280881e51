#include "crypto/whirlpool/Whirlpool.h"

#include <string.h>

#include "crypto/common/ByteOrder.h"
#include "crypto/common/RegisterPin.h"
#include "crypto/whirlpool/WhirlpoolTables.h"
#include "crypto/wipe/CryptoWipe.h"

#define WHIRLPOOL_UNROLL _Pragma("GCC unroll 8")

namespace Varnholde
{
    namespace
    {
        typedef const uint64_t (*CirculantTables)[256];

        // b := rho(a): b[i] = XOR over t of Ct[byte t of a[(i - t) mod 8]],
        // byte 0 being the most significant. Each input word in turn is
        // taken apart from its low end, two bytes per shift, and byte t of
        // a[k] goes to the accumulator of b[(k + t) mod 8]. The pins keep
        // the compiler to that order, which needs only the accumulators and
        // one word in registers.
        inline void Rho(CirculantTables c, const uint64_t (&a)[8], uint64_t (&b)[8])
        {
            uint64_t r[8] = { 0, 0, 0, 0, 0, 0, 0, 0 };
            WHIRLPOOL_UNROLL
            for (int k = 0; k < 8; ++k)
            {
                uint64_t x = a[k];
                WHIRLPOOL_UNROLL
                for (int t = 7; t > 1; t -= 2)
                {
                    r[(k + t) & 7] ^= c[t][x & 0xFF];
                    r[(k + t - 1) & 7] ^= c[t - 1][(x >> 8) & 0xFF];
                    x >>= 16;
                    PinInRegister(x);
                }
                r[(k + 1) & 7] ^= c[1][x & 0xFF];
                r[k] ^= c[0][x >> 8];
                PinInRegisters(r);
            }
            WHIRLPOOL_UNROLL
            for (int i = 0; i < 8; ++i)
                b[i] = r[i];
        }

        // Compresses count 64-byte blocks into hash. The round keys and
        // states stay in this function's frame, which its callers clear
        // with crypto_wipe_stack, so that the optimiser may keep them in
        // registers; not inlined, so that the frame is its own.
        __attribute__((noinline)) void CompressBlocks(uint64_t (&hash)[8], const uint8_t *blocks, size_t count)
        {
            CirculantTables c = whirlpool_c;
            PinInRegister(c);

            uint64_t chain[8], block[8], key[8], state[8], next[8];
            WHIRLPOOL_UNROLL
            for (int i = 0; i < 8; ++i)
                chain[i] = hash[i];

            for (; count > 0; --count, blocks += 64)
            {
                WHIRLPOOL_UNROLL
                for (int i = 0; i < 8; ++i)
                {
                    block[i] = LoadBigEndian64(blocks + 8 * i);
                    key[i] = chain[i];
                    state[i] = block[i] ^ key[i];
                }

                // A loop: it measured faster than the ten rounds unrolled.
                for (int round = 1; round <= 10; ++round)
                {
                    Rho(c, key, next);
                    next[0] ^= whirlpool_rc[round];
                    WHIRLPOOL_UNROLL
                    for (int i = 0; i < 8; ++i)
                        key[i] = next[i];

                    Rho(c, state, next);
                    WHIRLPOOL_UNROLL
                    for (int i = 0; i < 8; ++i)
                        state[i] = next[i] ^ key[i];
                }

                WHIRLPOOL_UNROLL
                for (int i = 0; i < 8; ++i)
                    chain[i] ^= state[i] ^ block[i];
            }

            WHIRLPOOL_UNROLL
            for (int i = 0; i < 8; ++i)
                hash[i] = chain[i];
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

        // Whole bytes onto a whole-byte buffer: what the bit-wise path below
        // does, a block at a time. Each byte goes to buffer_pos, every full
        // buffer is compressed, and the byte after the last one is cleared.
        void AddWholeBytes(const uint8_t *data, uint32_t count, whirlpool_ctx *ctx)
        {
            bool compressed = false;

            if (ctx->buffer_pos > 0 && count > 0)
            {
                const uint32_t take = count < uint32_t(64 - ctx->buffer_pos) ? count : uint32_t(64 - ctx->buffer_pos);
                memcpy(ctx->buffer + ctx->buffer_pos, data, take);
                ctx->buffer_pos += static_cast<int32_t>(take);
                ctx->buffer_bits += static_cast<int32_t>(8 * take);
                data += take;
                count -= take;
                if (ctx->buffer_pos == 64)
                {
                    CompressBlocks(ctx->hash, ctx->buffer, 1);
                    ctx->buffer_bits = 0;
                    ctx->buffer_pos = 0;
                    compressed = true;
                }
            }

            // Any data left finds the buffer empty: whole blocks are
            // compressed where they lie instead of being copied into it.
            if (count >= 64)
            {
                CompressBlocks(ctx->hash, data, count / 64);
                data += count / 64 * 64;
                count %= 64;
                compressed = true;
            }

            if (count > 0)
            {
                memcpy(ctx->buffer, data, count);
                ctx->buffer_pos = static_cast<int32_t>(count);
                ctx->buffer_bits = static_cast<int32_t>(8 * count);
            }
            ctx->buffer[ctx->buffer_pos] = 0;

            if (compressed)
                crypto_wipe_stack();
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
        CompressBlocks(ctx->hash, ctx->buffer, 1);
        crypto_wipe_stack();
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
            CompressBlocks(ctx->hash, ctx->buffer, 1);
            ctx->buffer_pos = 0;
        }
        memset(ctx->buffer + ctx->buffer_pos, 0, 32 - ctx->buffer_pos);
        memcpy(ctx->buffer + 32, ctx->bit_length, 32);
        CompressBlocks(ctx->hash, ctx->buffer, 1);
        crypto_wipe_stack();

        for (int i = 0; i < 8; ++i)
            StoreBigEndian64(digest + 8 * i, ctx->hash[i]);

        ctx->buffer_pos = 32;
    }
}
