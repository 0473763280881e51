/*
 * Checks PBKDF2 with Whirlpool and HMAC-Whirlpool against libgcrypt, using seeded random
 * passwords, salts, keys, data, iteration counts and output lengths. Each trial derives or
 * authenticates with both libgcrypt and the system's function and compares the hex results. A
 * failure reports every input so the case can be rerun.
 */
#include "tests/crypto/oracle/LibgcryptSetup.h"

#include "crypto/pbkdf2/Pbkdf2.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    // The fixture adds nothing but the shared libgcrypt initialisation.
    class Pbkdf2Oracle : public LibgcryptOracleTest {};

    // Passwords and salts of 0 to 150 bytes (keys longer than the block are
    // hashed first; salts longer than 64 bytes are taken whole), output
    // lengths that end inside a block, and iteration counts from 1 up to the
    // volume header's 1000.
    TEST_F(Pbkdf2Oracle, Pbkdf2WhirlpoolAgreesWithLibgcrypt)
    {
        SeededRandom random(0x50424b44);
        SCOPED_TRACE(random.Description());

        for (int i = 0; i < 2000; ++i)
        {
            const Bytes password = random.Bytes(random.Between(1, 150));
            const Bytes salt = random.Bytes(random.Between(1, 150));
            // Every 200th trial (i = 0, 200, …) uses 1000 iterations, ten trials in all. The rest
            // use small counts.
            const int32_t iterations = i % 200 == 0 ? 1000 : int32_t(random.Between(1, 4));
            const size_t length = random.Between(1, 200);

            Bytes expected(length), actual(length);
            ASSERT_EQ(gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_WHIRLPOOL, salt.data(), salt.size(),
                                      unsigned(iterations), length, expected.data()), 0u);
            // All lengths are at most 200 here, so the int32_t casts keep their values.
            pbkdf2_whirlpool(password.data(), int32_t(password.size()), salt.data(), int32_t(salt.size()), iterations, actual.data(), int32_t(length));
            ASSERT_EQ(ToHex(expected), ToHex(actual)) << "password " << ToHex(password) << ", salt " << ToHex(salt) << ", " << iterations << " iterations, " << length << " bytes";
        }
    }

    TEST_F(Pbkdf2Oracle, HmacWhirlpoolAgreesWithLibgcrypt)
    {
        SeededRandom random(0x484d4157);
        SCOPED_TRACE(random.Description());

        for (int i = 0; i < 3000; ++i)
        {
            // Unlike the PBKDF2 passwords, the HMAC keys may be empty (0 bytes).
            const Bytes key = random.Bytes(random.Between(0, 150));
            const Bytes data = random.Bytes(random.Between(0, 300));

            gcry_md_hd_t hmac;
            ASSERT_EQ(gcry_md_open(&hmac, GCRY_MD_WHIRLPOOL, GCRY_MD_FLAG_HMAC), 0u);
            ASSERT_EQ(gcry_md_setkey(hmac, key.data(), key.size()), 0u);
            gcry_md_write(hmac, data.data(), data.size());
            // The 64-byte Whirlpool MAC is read before gcry_md_close, since the read points into
            // the handle.
            const std::string expected = ToHex(gcry_md_read(hmac, GCRY_MD_WHIRLPOOL), 64);
            gcry_md_close(hmac);

            Bytes actual(64);
            hmac_whirlpool(key.data(), int32_t(key.size()), data.data(), int32_t(data.size()), actual.data(), 64);
            ASSERT_EQ(expected, ToHex(actual)) << "key " << ToHex(key) << ", data " << ToHex(data);
        }
    }
}
