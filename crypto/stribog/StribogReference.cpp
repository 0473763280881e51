/*
 * Byte-wise Stribog compression g and its LPS step, built on the shared tables stribog_lps_table
 * and stribog_c. Lps reads one 64-byte block and writes another, so both public functions route it
 * through stack temporaries and wipe them before returning.
 */
#include "crypto/stribog/StribogReference.h"

#include <string.h>

#include "crypto/stribog/Stribog.h"
#include "crypto/wipe/CryptoWipe.h"

namespace Varnholde
{
    namespace
    {
        const uint32_t BlockSize = 64;

        void XorBlocks(uint8_t *target, const uint8_t *a, const uint8_t *b)
        {
            for (uint32_t i = 0; i < BlockSize; ++i)
                target[i] = a[i] ^ b[i];
        }

        // out := LPS(in); in and out must be different blocks. Output row i
        // (bytes 8i to 8i + 7, most significant first) gathers byte i of
        // every input row.
        void Lps(const uint8_t *in, uint8_t *out)
        {
            for (int row = 0; row < 8; ++row)
            {
                uint64_t value = 0;
                // Table k is indexed by byte row of input row 7 - k; for row 0 with k = 0 the
                // lookup reads in[56].
                for (int k = 0; k < 8; ++k)
                    value ^= stribog_lps_table[k][in[8 * (7 - k) + row]];
                for (int i = 7; i >= 0; --i)
                {
                    out[8 * row + i] = uint8_t(value);
                    value >>= 8;
                }
            }
        }
    }

    void stribog_lps_reference(uint8_t *block)
    {
        // Lps cannot work in place, so the result goes through a temporary and is copied back.
        uint8_t result[BlockSize];
        Lps(block, result);
        memcpy(block, result, BlockSize);
        crypto_wipe(result, sizeof(result));
    }

    void stribog_g_reference(const uint8_t *n, uint8_t *h, const uint8_t *m)
    {
        uint8_t key[BlockSize];
        uint8_t state[BlockSize];
        uint8_t scratch[BlockSize];

        // The first key is LPS(h ^ n), and the state starts as that key XOR m.
        XorBlocks(scratch, h, n);
        Lps(scratch, key);
        XorBlocks(state, key, m);

        // Twelve rounds. scratch keeps LPS(state) while state is reused to form key ^ C_i, the key
        // becomes LPS of that, and the state becomes the saved LPS(state) ^ new key.
        for (int i = 0; i < 12; ++i)
        {
            Lps(state, scratch);
            XorBlocks(state, key, stribog_c[i]);
            Lps(state, key);
            XorBlocks(state, scratch, key);
        }

        // Feed-forward: h becomes h ^ E(m) ^ m.
        for (uint32_t i = 0; i < BlockSize; ++i)
            h[i] ^= state[i] ^ m[i];

        crypto_wipe(key, sizeof(key));
        crypto_wipe(state, sizeof(state));
        crypto_wipe(scratch, sizeof(scratch));
    }
}
