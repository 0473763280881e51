#include "crypto/Stribog.h"

#include <string.h>

#include "crypto/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        const uint32_t BlockSize = 64;

        void StoreBigEndian64(uint8_t *target, uint64_t value)
        {
            for (int i = 7; i >= 0; --i)
            {
                target[i] = uint8_t(value);
                value >>= 8;
            }
        }

        // Callers may pass a null pointer with a length of 0.
        void CopyBytes(uint8_t *target, const uint8_t *source, uint32_t length)
        {
            if (length > 0)
                memcpy(target, source, length);
        }

        void XorBlocks(uint8_t *target, const uint8_t *a, const uint8_t *b)
        {
            for (uint32_t i = 0; i < BlockSize; ++i)
                target[i] = a[i] ^ b[i];
        }

        // out := LPS(in); in and out must be different blocks.
        void Lps(const uint8_t *in, uint8_t *out)
        {
            for (int row = 0; row < 8; ++row)
            {
                uint64_t value = 0;
                for (int k = 0; k < 8; ++k)
                    value ^= stribog_lps_table[k][in[8 * (7 - k) + row]];
                StoreBigEndian64(out + 8 * row, value);
            }
        }

        // The volume format's 512-bit addition: the carry passed to the next
        // byte comes from the two bytes alone and drops the incoming carry.
        // N and Sigma, and with them every stored header key, depend on it.
        void AddBlocks(uint8_t *a, const uint8_t *b)
        {
            unsigned carry = 0;
            for (int i = BlockSize - 1; i >= 0; --i)
            {
                unsigned sum = unsigned(a[i]) + b[i];
                a[i] = uint8_t(sum + carry);
                carry = sum >> 8;
            }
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
        uint8_t result[BlockSize];
        Lps(block, result);
        memcpy(block, result, BlockSize);
        crypto_wipe(result, sizeof(result));
    }

    void stribog_g(const uint8_t *n, uint8_t *h, const uint8_t *m)
    {
        uint8_t key[BlockSize];
        uint8_t state[BlockSize];
        uint8_t scratch[BlockSize];

        XorBlocks(scratch, h, n);
        Lps(scratch, key);
        XorBlocks(state, key, m);

        for (int i = 0; i < 12; ++i)
        {
            Lps(state, scratch);
            XorBlocks(state, key, stribog_c[i]);
            Lps(state, key);
            XorBlocks(state, scratch, key);
        }

        for (uint32_t i = 0; i < BlockSize; ++i)
            h[i] ^= state[i] ^ m[i];

        // The round keys and states reveal h: leave none of them behind.
        crypto_wipe(key, sizeof(key));
        crypto_wipe(state, sizeof(state));
        crypto_wipe(scratch, sizeof(scratch));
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
