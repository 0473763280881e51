/*
 * Checks the Kuznyechik (Grasshopper) cipher against the OpenSSL GOST provider's kuznyechik-ecb.
 * It covers both the reference schedule and the fast schedule, in both directions. For each random
 * key, the provider produces the expected ciphertext and plaintext for sixteen blocks. The fast
 * bulk functions are then checked on the whole run, and the four single-block functions are
 * checked one block at a time.
 */
#include <gtest/gtest.h>

#include "crypto/grasshopper/Grasshopper.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/GostProviderCipher.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    // Random keys and blocks through both of the system's paths and through
    // the OpenSSL GOST provider's kuznyechik-ecb, both directions.
    TEST(GrasshopperOracle, AgreesWithTheOpenSslGostProvider)
    {
        GostProviderCipher provider;
        SeededRandom random(0x4b757a6e);
        SCOPED_TRACE(random.Description());

        // There are 256 keys, each with sixteen consecutive 16-byte blocks.
        const size_t blocksPerKey = 16;
        for (int keyIndex = 0; keyIndex < 256; ++keyIndex)
        {
            const Bytes key = random.Bytes(32);
            const Bytes data = random.Bytes(16 * blocksPerKey);
            SCOPED_TRACE("key " + ToHex(key));

            provider.SetKey(key.data());
            Bytes encrypted(data.size()), decrypted(data.size());
            provider.Encrypt(data.data(), encrypted.data(), data.size());
            // Decryption is applied to the random data itself, so it is compared directly with the
            // provider and not as a round trip.
            provider.Decrypt(data.data(), decrypted.data(), data.size());

            grasshopper_key_schedule reference;
            grasshopper_fast_schedule fast;
            grasshopper_set_key(key.data(), &reference);
            grasshopper_fast_set_key(key.data(), &fast);

            // The bulk functions work in place, so the data is copied afresh before each
            // direction.
            Bytes bulk = data;
            grasshopper_fast_encrypt_blocks(&fast, bulk.data(), blocksPerKey);
            ASSERT_EQ(ToHex(encrypted), ToHex(bulk)) << "fast encryption of consecutive blocks";
            bulk = data;
            grasshopper_fast_decrypt_blocks(&fast, bulk.data(), blocksPerKey);
            ASSERT_EQ(ToHex(decrypted), ToHex(bulk)) << "fast decryption of consecutive blocks";

            for (size_t block = 0; block < blocksPerKey; ++block)
            {
                // Each block is read from the same buffer the provider used, at offset 16 times
                // block.
                const uint8_t *in = data.data() + 16 * block;
                const std::string expectedEncryption = ToHex(encrypted.data() + 16 * block, 16);
                const std::string expectedDecryption = ToHex(decrypted.data() + 16 * block, 16);
                uint8_t out[16];

                grasshopper_encrypt_block(&reference, in, out);
                ASSERT_EQ(expectedEncryption, ToHex(out, 16)) << "reference encryption of " << ToHex(in, 16);
                grasshopper_decrypt_block(&reference, in, out);
                ASSERT_EQ(expectedDecryption, ToHex(out, 16)) << "reference decryption of " << ToHex(in, 16);
                grasshopper_fast_encrypt_block(&fast, in, out);
                ASSERT_EQ(expectedEncryption, ToHex(out, 16)) << "fast encryption of " << ToHex(in, 16);
                grasshopper_fast_decrypt_block(&fast, in, out);
                ASSERT_EQ(expectedDecryption, ToHex(out, 16)) << "fast decryption of " << ToHex(in, 16);
            }
        }
    }
}
