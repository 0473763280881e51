/*
 * Implements the block step of a GOST-based hash: a 32-round Feistel cipher on 64-bit blocks keyed
 * by 32 bytes, the A and psi mixing transforms on 32-byte blocks, and the init, update, step and
 * final entry points. The entry points hand the chaining work to GostHashEngine, instantiated with
 * an in-place A. gosthash_round feeds gosthash_encrypt, and init zeroes the context that update
 * and final then share.
 */
#include "crypto/GostHash.h"

#include <string.h>

#include "crypto/GostHashEngine.h"

namespace Varnholde
{
    namespace
    {
        // Key word index for each round: words 0 to 7 in order for rounds 0 to 23, then in reverse
        // for the last eight.
        const uint8_t KeyOrder[32] =
        {
            0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
            0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
        };

        uint32_t LoadLittleEndian32(const uint8_t *source)
        {
            return uint32_t(source[0]) | uint32_t(source[1]) << 8 | uint32_t(source[2]) << 16
                | uint32_t(source[3]) << 24;
        }

        void StoreLittleEndian32(uint8_t *target, uint32_t value)
        {
            target[0] = uint8_t(value);
            target[1] = uint8_t(value >> 8);
            target[2] = uint8_t(value >> 16);
            target[3] = uint8_t(value >> 24);
        }

        // The volume format applies A in place after its first use.
        void ApplyAInPlace(uint8_t *block)
        {
            gosthash_a(block, block);
        }

        using Engine = GostHashEngine<ApplyAInPlace>;
    }

    uint32_t gosthash_round(uint32_t a, uint32_t k, uint32_t c)
    {
        uint32_t x = a + k;
        uint32_t y = 0;
        for (int row = 0; row < 8; ++row)
        {
            // Row 0 substitutes the top nibble and row 7 the bottom one; the result is rotated
            // left by 11 and XORed into c.
            int shift = 28 - 4 * row;
            y |= uint32_t(gosthash_sbox[row][(x >> shift) & 15]) << shift;
        }
        return c ^ ((y << 11) | (y >> 21));
    }

    void gosthash_encrypt(const uint8_t *block, uint8_t *out, const uint8_t *key)
    {
        uint32_t k[8];
        for (int j = 0; j < 8; ++j)
            k[j] = LoadLittleEndian32(key + 4 * j);

        uint32_t n1 = LoadLittleEndian32(block);
        uint32_t n2 = LoadLittleEndian32(block + 4);
        for (int round = 0; round < 32; round += 2)
        {
            n2 = gosthash_round(n1, k[KeyOrder[round]], n2);
            n1 = gosthash_round(n2, k[KeyOrder[round + 1]], n1);
        }

        // The halves leave swapped, n2 first, and the expanded key words are wiped.
        StoreLittleEndian32(out, n2);
        StoreLittleEndian32(out + 4, n1);
        crypto_wipe(k, sizeof(k));
    }

    void gosthash_a(const uint8_t *source, uint8_t *target)
    {
        // In place, the forward copy shifts the block before the second
        // half reads it; that reading is the volume format's A*.
        for (int i = 0; i < 24; ++i)
            target[i] = source[i + 8];
        for (int i = 0; i < 8; ++i)
            target[24 + i] = source[i] ^ source[i + 8];
    }

    void gosthash_psi(uint8_t *block)
    {
        // The new 16-bit word is the XOR of words 0, 1, 2, 3, 12 and 15, with each word's low byte
        // first; the rest of the block moves down by one word.
        uint8_t low = block[0] ^ block[2] ^ block[4] ^ block[6] ^ block[24] ^ block[30];
        uint8_t high = block[1] ^ block[3] ^ block[5] ^ block[7] ^ block[25] ^ block[31];
        memmove(block, block + 2, 30);
        block[30] = low;
        block[31] = high;
    }

    void gosthash_step(uint8_t *H, const uint8_t *M)
    {
        Engine::Step(H, M);
    }

    void gosthash_init(gosthash_ctx *ctx)
    {
        // A fully zeroed context is the start state that update and final expect.
        memset(ctx, 0, sizeof(*ctx));
    }

    void gosthash_update(const uint8_t *data, uint32_t length, gosthash_ctx *ctx)
    {
        Engine::Update(data, length, ctx);
    }

    void gosthash_final(gosthash_ctx *ctx, uint8_t *digest)
    {
        Engine::Final(ctx, digest);
    }
}
