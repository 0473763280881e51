#include "crypto/Stribog.h"

#include <string.h>

#include "crypto/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        const uint32_t BlockSize = 64;

        // The compression runs on eight 64-bit rows, row i being bytes 8i to
        // 8i + 7 read most significant byte first; StribogReference.cpp
        // states the same computation byte by byte.
        typedef uint64_t Rows[8];

        uint64_t LoadBigEndian64(const uint8_t *source)
        {
            uint64_t value;
            memcpy(&value, source, sizeof(value));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            value = __builtin_bswap64(value);
#endif
            return value;
        }

        void StoreBigEndian64(uint8_t *target, uint64_t value)
        {
            for (int i = 7; i >= 0; --i)
            {
                target[i] = uint8_t(value);
                value >>= 8;
            }
        }

        void LoadRows(const uint8_t *block, Rows rows)
        {
            for (int i = 0; i < 8; ++i)
                rows[i] = LoadBigEndian64(block + 8 * i);
        }

        void StoreRows(const Rows rows, uint8_t *block)
        {
            for (int i = 0; i < 8; ++i)
                StoreBigEndian64(block + 8 * i, rows[i]);
        }

        // Adds what input row j contributes to the output rows r0 to r7: its
        // byte i, counted from the most significant, goes to row i. The
        // bytes are taken from the low end with 8-bit shifts, the cheapest
        // way to split a register.
        inline void LpsAccumulate(uint64_t x, int j, uint64_t &r0, uint64_t &r1, uint64_t &r2, uint64_t &r3,
                                  uint64_t &r4, uint64_t &r5, uint64_t &r6, uint64_t &r7)
        {
            const std::array<uint64_t, 256> &table = stribog_lps_table[7 - j];
            r7 ^= table[x & 0xff];
            r6 ^= table[(x >> 8) & 0xff];
            x >>= 16;
            r5 ^= table[x & 0xff];
            r4 ^= table[(x >> 8) & 0xff];
            x >>= 16;
            r3 ^= table[x & 0xff];
            r2 ^= table[(x >> 8) & 0xff];
            x >>= 16;
            r1 ^= table[x & 0xff];
            r0 ^= table[x >> 8];
        }

        // out := LPS(a XOR b); out may be a or b. Written out so that the
        // output rows stay in registers.
        inline void XorLps(const Rows a, const Rows b, Rows out)
        {
            uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0;
            LpsAccumulate(a[0] ^ b[0], 0, r0, r1, r2, r3, r4, r5, r6, r7);
            LpsAccumulate(a[1] ^ b[1], 1, r0, r1, r2, r3, r4, r5, r6, r7);
            LpsAccumulate(a[2] ^ b[2], 2, r0, r1, r2, r3, r4, r5, r6, r7);
            LpsAccumulate(a[3] ^ b[3], 3, r0, r1, r2, r3, r4, r5, r6, r7);
            LpsAccumulate(a[4] ^ b[4], 4, r0, r1, r2, r3, r4, r5, r6, r7);
            LpsAccumulate(a[5] ^ b[5], 5, r0, r1, r2, r3, r4, r5, r6, r7);
            LpsAccumulate(a[6] ^ b[6], 6, r0, r1, r2, r3, r4, r5, r6, r7);
            LpsAccumulate(a[7] ^ b[7], 7, r0, r1, r2, r3, r4, r5, r6, r7);
            out[0] = r0;
            out[1] = r1;
            out[2] = r2;
            out[3] = r3;
            out[4] = r4;
            out[5] = r5;
            out[6] = r6;
            out[7] = r7;
        }

        // The volume format's 512-bit addition: the carry passed to the next
        // byte comes from the two bytes alone and drops the incoming carry.
        // N and Sigma, and with them every stored header key, depend on it.
        void AddBlocks(uint8_t *a, const uint8_t *b)
        {
            // No carry depends on another, so both passes vectorise.
            uint8_t sums[BlockSize];
            uint8_t carries[BlockSize + 1];
            for (uint32_t i = 0; i < BlockSize; ++i)
            {
                unsigned sum = unsigned(a[i]) + b[i];
                sums[i] = uint8_t(sum);
                carries[i] = uint8_t(sum >> 8);
            }
            carries[BlockSize] = 0;
            for (uint32_t i = 0; i < BlockSize; ++i)
                a[i] = uint8_t(sums[i] + carries[i + 1]);
        }

        // Callers may pass a null pointer with a length of 0.
        void CopyBytes(uint8_t *target, const uint8_t *source, uint32_t length)
        {
            if (length > 0)
                memcpy(target, source, length);
        }

        void AbsorbBlock(stribog_ctx *ctx, const uint8_t *block)
        {
            stribog_g(ctx->N, ctx->h, block);
            AddBlocks(ctx->N, ctx->block_bits);
            AddBlocks(ctx->Sigma, block);
        }
    }

    void stribog_lps(uint8_t *block)
    {
        Rows rows;
        const Rows zero = { 0, 0, 0, 0, 0, 0, 0, 0 };
        LoadRows(block, rows);
        XorLps(rows, zero, rows);
        StoreRows(rows, block);
        crypto_wipe(rows, sizeof(rows));
    }

    void stribog_g(const uint8_t *n, uint8_t *h, const uint8_t *m)
    {
        // E(K, m) with its key schedule, each XOR folded into the LPS that
        // follows it: t_i = LPS(t_(i-1)) ^ K_i is carried as LPS(t_(i-1)).
        struct
        {
            Rows h, m, key, state, constant;
        } t;
        LoadRows(h, t.h);
        LoadRows(m, t.m);
        LoadRows(n, t.key);

        XorLps(t.h, t.key, t.key);
        XorLps(t.key, t.m, t.state);
        for (int round = 0; round < 11; ++round)
        {
            LoadRows(stribog_c[round], t.constant);
            XorLps(t.key, t.constant, t.key);
            XorLps(t.key, t.state, t.state);
        }
        LoadRows(stribog_c[11], t.constant);
        XorLps(t.key, t.constant, t.key);

        for (int i = 0; i < 8; ++i)
            t.h[i] ^= t.key[i] ^ t.state[i] ^ t.m[i];
        StoreRows(t.h, h);

        // The round keys and states reveal h: leave none of them behind.
        crypto_wipe(&t, sizeof(t));
    }

    void stribog_init(stribog_ctx *ctx)
    {
        memset(ctx, 0, sizeof(*ctx));
        ctx->block_bits[62] = 0x02; // 512 bits per absorbed block
    }

    void stribog_update(stribog_ctx *ctx, const uint8_t *data, uint32_t length)
    {
        uint32_t remaining = length;

        if (ctx->buffered > 0)
        {
            uint32_t free = BlockSize - ctx->buffered;
            if (length < free)
            {
                CopyBytes(ctx->buffer + ctx->buffered, data, length);
                ctx->buffered = uint8_t(ctx->buffered + length);
                return;
            }

            // The held bytes are completed with the call's trailing bytes.
            CopyBytes(ctx->buffer + ctx->buffered, data + (length - free), free);
            AbsorbBlock(ctx, ctx->buffer);
            ctx->buffered = 0;
            remaining = length - free;
        }
        else if (length < BlockSize)
        {
            CopyBytes(ctx->buffer, data, length);
            ctx->buffered = uint8_t(length);
            return;
        }

        // Blocks are taken from the end towards the start; the leading 1 to
        // 64 bytes stay held for final or the next call.
        while (remaining > BlockSize)
        {
            remaining -= BlockSize;
            AbsorbBlock(ctx, data + remaining);
        }

        CopyBytes(ctx->buffer, data, remaining);
        ctx->buffered = uint8_t(remaining);
    }

    void stribog_final(stribog_ctx *ctx, uint8_t *digest)
    {
        uint8_t last[BlockSize];
        uint32_t held = ctx->buffered;

        // A full held block is absorbed as it is, without the 0x01 marker.
        if (held == BlockSize)
        {
            memcpy(last, ctx->buffer, BlockSize);
        }
        else
        {
            memset(last, 0, BlockSize - 1 - held);
            last[BlockSize - 1 - held] = 0x01;
            CopyBytes(last + BlockSize - held, ctx->buffer, held);
        }

        stribog_g(ctx->N, ctx->h, last);

        uint32_t lastBits = 8 * held;
        ctx->block_bits[62] = uint8_t(lastBits >> 8);
        ctx->block_bits[63] = uint8_t(lastBits);
        AddBlocks(ctx->N, ctx->block_bits);
        AddBlocks(ctx->Sigma, last);

        stribog_g(ctx->zero_block, ctx->h, ctx->N);
        stribog_g(ctx->zero_block, ctx->h, ctx->Sigma);

        memcpy(digest, ctx->h, BlockSize);
        crypto_wipe(last, sizeof(last));
    }
}
