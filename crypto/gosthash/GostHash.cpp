/*
 * Defines the volume format's hash through GostHashEngine with transformation A applied in place.
 * Update, step and final only forward to that engine, whose step in turn calls the cipher, A and
 * psi defined here, so these shape every digest.
 */
#include "crypto/gosthash/GostHash.h"

#include <string.h>

#include "crypto/common/ByteOrder.h"
#include "crypto/gosthash/GostHashEngine.h"

namespace Varnholde
{
    namespace
    {
        // Each byte of a + k (wrapping modulo 2^32) picks an entry holding two boxes' output at
        // that byte's place, already rotated left by 11; the four entries cover separate bits, so
        // their XOR is the whole rotated substitution.
        inline uint32_t Round(uint32_t a, uint32_t k, uint32_t c)
        {
            uint32_t x = a + k;
            return c ^ gosthash_round_table[0][x & 0xff] ^ gosthash_round_table[1][(x >> 8) & 0xff]
                ^ gosthash_round_table[2][(x >> 16) & 0xff] ^ gosthash_round_table[3][x >> 24];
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
        return Round(a, k, c);
    }

    void gosthash_encrypt(const uint8_t *block, uint8_t *out, const uint8_t *key)
    {
        uint32_t k[8];
        for (int j = 0; j < 8; ++j)
            k[j] = LoadLittleEndian32(key + 4 * j);

        uint32_t n1 = LoadLittleEndian32(block);
        uint32_t n2 = LoadLittleEndian32(block + 4);
        // K0 to K7 three times, then K7 to K0.
        for (int pass = 0; pass < 3; ++pass)
        {
            for (int j = 0; j < 8; j += 2)
            {
                n2 = Round(n1, k[j], n2);
                n1 = Round(n2, k[j + 1], n1);
            }
        }
        // j runs 7, 5, 3, 1, so the last eight rounds use K7 down to K0.
        for (int j = 7; j > 0; j -= 2)
        {
            n2 = Round(n1, k[j], n2);
            n1 = Round(n2, k[j - 1], n1);
        }

        // The halves take turns being written instead of swapping, so after the 32nd round n2
        // holds the half the standard stores first.
        StoreLittleEndian32(out, n2);
        StoreLittleEndian32(out + 4, n1);
        crypto_wipe(k, sizeof(k));
    }

    void gosthash_a(const uint8_t *source, uint8_t *target)
    {
        uint8_t shifted[24];
        // Copied through a buffer because, in place, source + 8 and target overlap, which memcpy
        // does not allow.
        memcpy(shifted, source + 8, sizeof(shifted));
        memcpy(target, shifted, sizeof(shifted));

        // Read after the shift: in place this reads x2 and x3, the volume
        // format's A*.
        uint64_t low, high;
        memcpy(&low, source, 8);
        memcpy(&high, source + 8, 8);
        low ^= high;
        memcpy(target + 24, &low, 8);
    }

    void gosthash_psi(uint8_t *block)
    {
        // These bytes are little-endian words 1, 2, 3, 4, 13 and 16; their XOR becomes the new top
        // word once the others move down by one.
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
