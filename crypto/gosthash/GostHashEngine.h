#ifndef VARNHOLDE_CRYPTO_GOSTHASHENGINE_H
#define VARNHOLDE_CRYPTO_GOSTHASHENGINE_H

#include <string.h>

#include "crypto/common/ByteOrder.h"
#include "crypto/gosthash/GostHash.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    // The step function and message framing of the GOST R 34.11-94 hash,
    // parameterised by how the key generation applies transformation A after
    // its first use on U and on V. The product instantiates it with A in
    // place (GostHash.cpp); tests instantiate the standard A to check the
    // shared tables, cipher and framing against published digests.
    template <void (*ApplyAAgain)(uint8_t *block)>
    struct GostHashEngine
    {
        static constexpr uint32_t BlockSize = 32;
        static constexpr int WordsPerBlock = 16;
        static constexpr int PsiApplications = 12 + 1 + 61;

        static void Step(uint8_t *H, const uint8_t *M)
        {
            struct
            {
                uint8_t keys[4][BlockSize];
                uint8_t u[BlockSize];
                uint8_t v[BlockSize];
                uint8_t mixed[BlockSize];
                uint8_t s[BlockSize];
                uint16_t words[WordsPerBlock + PsiApplications];
            } t;

            XorBlocks(t.mixed, H, M);
            Permute(t.mixed, t.keys[0]);

            gosthash_a(H, t.u);
            gosthash_a(M, t.v);
            ApplyAAgain(t.v);
            XorBlocks(t.mixed, t.u, t.v);
            Permute(t.mixed, t.keys[1]);

            ApplyAAgain(t.u);
            XorBlocks(t.u, t.u, gosthash_c3);
            ApplyAAgain(t.v);
            ApplyAAgain(t.v);
            XorBlocks(t.mixed, t.u, t.v);
            Permute(t.mixed, t.keys[2]);

            ApplyAAgain(t.u);
            ApplyAAgain(t.v);
            ApplyAAgain(t.v);
            XorBlocks(t.mixed, t.u, t.v);
            Permute(t.mixed, t.keys[3]);

            for (int i = 0; i < 4; ++i)
                gosthash_encrypt(H + 8 * i, t.s + 8 * i, t.keys[i]);

            // psi^61(H ^ psi(M ^ psi^12(S))) over a run of 16-bit words:
            // each psi only appends a word, and the block is the last 16.
            LoadWords(t.s, t.words);
            int at = ApplyPsi(t.words, 0, 12);
            XorWords(t.words + at, M);
            at = ApplyPsi(t.words, at, 1);
            XorWords(t.words + at, H);
            at = ApplyPsi(t.words, at, 61);
            StoreWords(t.words + at, H);

            // The keys and intermediate values reveal H and M.
            crypto_wipe(&t, sizeof(t));
        }

        static void Update(const uint8_t *data, uint32_t length, gosthash_ctx *ctx)
        {
            if (ctx->partial_count > 0)
            {
                uint32_t taken = BlockSize - ctx->partial_count;
                if (taken > length)
                    taken = length;
                CopyBytes(ctx->partial_block + ctx->partial_count, data, taken);
                ctx->partial_count += taken;
                if (ctx->partial_count < BlockSize)
                    return;

                AbsorbBlock(ctx, ctx->partial_block);
                ctx->partial_count = 0;
                data += taken;
                length -= taken;
            }

            for (; length >= BlockSize; data += BlockSize, length -= BlockSize)
                AbsorbBlock(ctx, data);

            CopyBytes(ctx->partial_block, data, length);
            ctx->partial_count = length;
        }

        static void Final(gosthash_ctx *ctx, uint8_t *digest)
        {
            struct
            {
                uint8_t h[BlockSize];
                uint8_t sigma[BlockSize];
                uint8_t block[BlockSize];
            } t;
            memcpy(t.h, ctx->H, BlockSize);
            memcpy(t.sigma, ctx->Sigma, BlockSize);

            // Counted in 64 bits: eight times a 32-bit byte count does not
            // fit in 32.
            uint64_t total = ctx->byte_count;
            if (ctx->partial_count > 0)
            {
                memset(t.block, 0, BlockSize);
                memcpy(t.block, ctx->partial_block, ctx->partial_count);
                Step(t.h, t.block);
                AddBlocks(t.sigma, t.block);
                total += ctx->partial_count;
            }

            memset(t.block, 0, BlockSize);
            StoreLittleEndian64(t.block, 8 * total);

            Step(t.h, t.block);
            Step(t.h, t.sigma);
            memcpy(digest, t.h, BlockSize);

            crypto_wipe(&t, sizeof(t));
        }

    private:
        static void AbsorbBlock(gosthash_ctx *ctx, const uint8_t *block)
        {
            Step(ctx->H, block);
            AddBlocks(ctx->Sigma, block);
            ctx->byte_count += BlockSize;
        }

        // Appends count words, each the XOR of words 1, 2, 3, 4, 13 and 16
        // of the block just before it, and returns where the block now starts.
        static int ApplyPsi(uint16_t *words, int at, int count)
        {
            for (int end = at + count; at < end; ++at)
                words[at + 16] = words[at] ^ words[at + 1] ^ words[at + 2] ^ words[at + 3] ^ words[at + 12] ^ words[at + 15];
            return at;
        }

        static void LoadWords(const uint8_t *block, uint16_t *words)
        {
            for (int i = 0; i < WordsPerBlock; ++i)
                words[i] = uint16_t(block[2 * i] | block[2 * i + 1] << 8);
        }

        static void StoreWords(const uint16_t *words, uint8_t *block)
        {
            for (int i = 0; i < WordsPerBlock; ++i)
            {
                block[2 * i] = uint8_t(words[i]);
                block[2 * i + 1] = uint8_t(words[i] >> 8);
            }
        }

        static void XorWords(uint16_t *words, const uint8_t *block)
        {
            for (int i = 0; i < WordsPerBlock; ++i)
                words[i] ^= uint16_t(block[2 * i] | block[2 * i + 1] << 8);
        }

        static void XorBlocks(uint8_t *target, const uint8_t *a, const uint8_t *b)
        {
            for (uint32_t i = 0; i < BlockSize; ++i)
                target[i] = a[i] ^ b[i];
        }

        // Sum modulo 2^256 of little-endian numbers, with the full carry.
        static void AddBlocks(uint8_t *a, const uint8_t *b)
        {
            unsigned carry = 0;
            for (uint32_t i = 0; i < BlockSize; ++i)
            {
                unsigned sum = unsigned(a[i]) + b[i] + carry;
                a[i] = uint8_t(sum);
                carry = sum >> 8;
            }
        }

        // The key-forming permutation P: key[i + 4k] := w[8i + k].
        static void Permute(const uint8_t *w, uint8_t *key)
        {
            for (int i = 0; i < 4; ++i)
            {
                for (int k = 0; k < 8; ++k)
                    key[i + 4 * k] = w[8 * i + k];
            }
        }

        // Callers may pass a null pointer with a length of 0.
        static void CopyBytes(uint8_t *target, const uint8_t *source, uint32_t length)
        {
            if (length > 0)
                memcpy(target, source, length);
        }
    };
}

#endif
