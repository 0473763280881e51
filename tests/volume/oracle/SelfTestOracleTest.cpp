/*
 * Checks the stored answers of the encryption self test against outside code. The Grasshopper XTS
 * check values are recomputed with the GOST provider's XTS driver, and the PBKDF2-Whirlpool result
 * is recomputed with libgcrypt.
 */
#include <cstring>

#include <gcrypt.h>
#include <gtest/gtest.h>

#include "crypto/common/Crc32.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/GostProviderXts.h"
#include "volume/EncryptionSelfTest.h"

namespace Varnholde
{
    // The self test's stored answers are this system's own; those that an
    // outside implementation can compute are confirmed here. (GOST 28147-89
    // with its key-derived table, and PBKDF2 over the volume format's GOST
    // hashes, have no outside implementation.)
    TEST (SelfTestOracleTest, GrasshopperXtsCheckValuesAgreeWithTheGostProvider)
    {
        // The self test's plaintext is 2048 bytes whose values count 0 to 255 and then wrap. Its
        // CRC-32 must match the stored value before any ciphertext CRC can mean anything.
        Bytes plaintext (2048);
        for (size_t i = 0; i < plaintext.size(); ++i)
            plaintext[i] = uint8_t (i);
        EXPECT_EQ (EncryptionSelfTest::XtsPlaintextCheckValue, crc32_compute (plaintext.data(), int32_t (plaintext.size())));

        GostProviderXts oracle (EncryptionSelfTest::XtsKey1, EncryptionSelfTest::XtsKey2);
        // The loop runs XtsStartCount + 1 times. The extra last pass starts from data unit 0, so
        // the stored row holds one more value than there are start units.
        for (size_t start = 0; start <= EncryptionSelfTest::XtsStartCount; ++start)
        {
            const uint64_t firstUnit = start < EncryptionSelfTest::XtsStartCount ? EncryptionSelfTest::XtsStartUnits[start] : 0;
            SCOPED_TRACE (firstUnit);

            Bytes data = plaintext;
            oracle.Encrypt (data.data(), data.size(), firstUnit);
            // Each ciphertext is compared by its CRC-32 with row 1 of the stored check values, at
            // the same index as its start.
            EXPECT_EQ (EncryptionSelfTest::XtsCheckValues[1][start], crc32_compute (data.data(), int32_t (data.size())));
        }
    }

    TEST (SelfTestOracleTest, Pkcs5WhirlpoolResultAgreesWithLibgcrypt)
    {
        ASSERT_NE (nullptr, gcry_check_version (GCRYPT_VERSION));
        // libgcrypt must have its version checked and its initialization marked finished before
        // gcry_kdf_derive is called.
        gcry_control (GCRYCTL_INITIALIZATION_FINISHED, 0);

        // Only as many bytes as one stored result are derived. The comparison then covers the
        // whole of Pkcs5Results[0] and nothing beyond it.
        Bytes expected (sizeof (EncryptionSelfTest::Pkcs5Results[0]));
        ASSERT_EQ (0u, gcry_kdf_derive (EncryptionSelfTest::Pkcs5Password, std::strlen (EncryptionSelfTest::Pkcs5Password), GCRY_KDF_PBKDF2, GCRY_MD_WHIRLPOOL,
            EncryptionSelfTest::Pkcs5Salt, sizeof (EncryptionSelfTest::Pkcs5Salt), EncryptionSelfTest::Pkcs5IterationCount, expected.size(), expected.data()));
        EXPECT_EQ (ToHex (expected), ToHex (EncryptionSelfTest::Pkcs5Results[0], sizeof (EncryptionSelfTest::Pkcs5Results[0])));
    }
}
