/*
 * Computes the hash step in its plain form for comparison: a round substituting nibble by nibble,
 * the cipher with an explicit key order, and psi as a 32-byte shift. Like the product step, it
 * applies A in place after its first use, so it checks the volume format.
 */
#include "crypto/gosthash/GostHashReference.h"

#include <string.h>

#include "crypto/common/ByteOrder.h"
#include "crypto/gosthash/GostHash.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        const int BlockSize = 32;

        // Round i takes key word KeyOrder[i]: K0 to K7 three times, then K7 down to K0.
        const uint8_t KeyOrder[32] =
        {
            0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
            0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
        };

        void XorBlocks(uint8_t *target, const uint8_t *a, const uint8_t *b)
        {
            for (int i = 0; i < BlockSize; ++i)
                target[i] = a[i] ^ b[i];
        }

        // key := P(a XOR b).
        void PermuteXor(const uint8_t *a, const uint8_t *b, uint8_t *key)
        {
            for (int i = 0; i < 4; ++i)
            {
                // Byte 8i + k of the XOR goes to 4k + i; for example, byte 9 goes to 5.
                for (int k = 0; k < 8; ++k)
                    key[i + 4 * k] = a[8 * i + k] ^ b[8 * i + k];
            }
        }
    }

    uint32_t gosthash_round_reference(uint32_t a, uint32_t k, uint32_t c)
    {
        uint32_t x = a + k;
        uint32_t y = 0;
        for (int row = 0; row < 8; ++row)
        {
            // Row 0 takes bits 28 to 31 and row 7 bits 0 to 3; row 2, for example, has shift 20.
            int shift = 28 - 4 * row;
            y |= uint32_t(gosthash_sbox[row][(x >> shift) & 15]) << shift;
        }
        return c ^ ((y << 11) | (y >> 21));
    }

    void gosthash_encrypt_reference(const uint8_t *block, uint8_t *out, const uint8_t *key)
    {
        uint32_t n1 = LoadLittleEndian32(block);
        uint32_t n2 = LoadLittleEndian32(block + 4);
        // Two rounds per pass let the halves alternate instead of swapping, which leaves the
        // output order n2 then n1.
        for (int round = 0; round < 32; round += 2)
        {
            n2 = gosthash_round_reference(n1, LoadLittleEndian32(key + 4 * KeyOrder[round]), n2);
            n1 = gosthash_round_reference(n2, LoadLittleEndian32(key + 4 * KeyOrder[round + 1]), n1);
        }
        StoreLittleEndian32(out, n2);
        StoreLittleEndian32(out + 4, n1);
    }

    void gosthash_step_reference(uint8_t *H, const uint8_t *M)
    {
        uint8_t keys[4][BlockSize], u[BlockSize], v[BlockSize], s[BlockSize];

        PermuteXor(H, M, keys[0]);

        gosthash_a(H, u);
        gosthash_a(M, v);
        // In place, hence A*: this and every later use on u and v follow the volume format.
        gosthash_a(v, v);
        PermuteXor(u, v, keys[1]);

        gosthash_a(u, u);
        XorBlocks(u, u, gosthash_c3);
        gosthash_a(v, v);
        gosthash_a(v, v);
        PermuteXor(u, v, keys[2]);

        gosthash_a(u, u);
        gosthash_a(v, v);
        gosthash_a(v, v);
        PermuteXor(u, v, keys[3]);

        for (int i = 0; i < 4; ++i)
            gosthash_encrypt_reference(H + 8 * i, s + 8 * i, keys[i]);

        for (int i = 0; i < 12; ++i)
            gosthash_psi(s);
        XorBlocks(s, s, M);
        gosthash_psi(s);
        XorBlocks(s, s, H);
        for (int i = 0; i < 61; ++i)
            gosthash_psi(s);
        // H is read up to the last XOR, so it is replaced only after psi^61.
        memcpy(H, s, BlockSize);

        crypto_wipe(keys, sizeof(keys));
        crypto_wipe(u, sizeof(u));
        crypto_wipe(v, sizeof(v));
        crypto_wipe(s, sizeof(s));
    }
}
