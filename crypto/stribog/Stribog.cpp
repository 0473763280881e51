#include "crypto/stribog/Stribog.h"

#include <string.h>

#include "crypto/common/ByteOrder.h"
#include "crypto/common/RegisterPin.h"
#include "crypto/wipe/CryptoWipe.h"

#define STRIBOG_UNROLL _Pragma("GCC unroll 8")

namespace Varnholde
{
    namespace
    {
        const uint32_t BlockSize = 64;

        // The compression runs on eight 64-bit rows, row i being bytes 8i to
        // 8i + 7 read most significant byte first; StribogReference.cpp
        // states the same computation byte by byte.
        typedef uint64_t Rows[8];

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

        typedef const std::array<uint64_t, 256> *LpsTables;

        // out := LPS(a XOR b); out may be a or b. Each input row in turn is
        // taken apart from its low end, two bytes per shift, and every byte
        // goes to its output row's accumulator: byte i of row j, counted
        // from the most significant, is looked up in table 7 - j and goes to
        // output row i. The pins keep the compiler to that order, which
        // needs only the accumulators and one row in registers.
        inline void XorLps(LpsTables tables, const Rows a, const Rows b, Rows out)
        {
            uint64_t r[8] = { 0, 0, 0, 0, 0, 0, 0, 0 };
            STRIBOG_UNROLL
            for (int j = 0; j < 8; ++j)
            {
                const std::array<uint64_t, 256> &table = tables[7 - j];
                uint64_t x = a[j] ^ b[j];
                STRIBOG_UNROLL
                for (int i = 7; i > 1; i -= 2)
                {
                    r[i] ^= table[x & 0xff];
                    r[i - 1] ^= table[(x >> 8) & 0xff];
                    x >>= 16;
                    PinInRegister(x);
                }
                r[1] ^= table[x & 0xff];
                r[0] ^= table[x >> 8];
                PinInRegisters(r);
            }
            STRIBOG_UNROLL
            for (int i = 0; i < 8; ++i)
                out[i] = r[i];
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

        // h := g_n(h, m). E(K, m) with its key schedule, each XOR folded into
        // the LPS that follows it: t_i = LPS(t_(i-1)) ^ K_i is carried as
        // LPS(t_(i-1)). The round keys and states reveal h; they stay in
        // this function's frame, which its callers clear with
        // crypto_wipe_stack, so that the optimiser may keep them in
        // registers. Not inlined, so that the frame is its own.
        __attribute__((noinline)) void Compress(const uint8_t *n, uint8_t *h, const uint8_t *m)
        {
            Rows chain, block, key, state;
            LoadRows(h, chain);
            LoadRows(m, block);
            LoadRows(n, key);

            LpsTables tables = stribog_lps_table.data();
            PinInRegister(tables);

            XorLps(tables, chain, key, key);
            XorLps(tables, key, block, state);
            for (int round = 0; round < 11; ++round)
            {
                XorLps(tables, key, stribog_c_rows[round].data(), key);
                XorLps(tables, key, state, state);
            }
            XorLps(tables, key, stribog_c_rows[11].data(), key);

            for (int i = 0; i < 8; ++i)
                chain[i] ^= key[i] ^ state[i] ^ block[i];
            StoreRows(chain, h);
        }

        void AbsorbBlock(stribog_ctx *ctx, const uint8_t *block)
        {
            Compress(ctx->N, ctx->h, block);
            AddBlocks(ctx->N, ctx->block_bits);
            AddBlocks(ctx->Sigma, block);
        }
    }

    void stribog_lps(uint8_t *block)
    {
        Rows rows;
        const Rows zero = { 0, 0, 0, 0, 0, 0, 0, 0 };
        LoadRows(block, rows);
        XorLps(stribog_lps_table.data(), rows, zero, rows);
        StoreRows(rows, block);
        crypto_wipe(rows, sizeof(rows));
    }

    void stribog_g(const uint8_t *n, uint8_t *h, const uint8_t *m)
    {
        Compress(n, h, m);
        crypto_wipe_stack();
    }

    void stribog_init(stribog_ctx *ctx)
    {
        memset(ctx, 0, sizeof(*ctx));
        ctx->block_bits[62] = 0x02; // 512 bits per absorbed block
    }

    void stribog_update(stribog_ctx *ctx, const uint8_t *data, uint32_t length)
    {
        uint32_t remaining = length;
        bool absorbed = false;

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
            absorbed = true;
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
            absorbed = true;
        }

        CopyBytes(ctx->buffer, data, remaining);
        ctx->buffered = uint8_t(remaining);

        if (absorbed)
            crypto_wipe_stack();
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

        Compress(ctx->N, ctx->h, last);

        uint32_t lastBits = 8 * held;
        ctx->block_bits[62] = uint8_t(lastBits >> 8);
        ctx->block_bits[63] = uint8_t(lastBits);
        AddBlocks(ctx->N, ctx->block_bits);
        AddBlocks(ctx->Sigma, last);

        Compress(ctx->zero_block, ctx->h, ctx->N);
        Compress(ctx->zero_block, ctx->h, ctx->Sigma);

        memcpy(digest, ctx->h, BlockSize);
        crypto_wipe(last, sizeof(last));
        crypto_wipe_stack();
    }
}
