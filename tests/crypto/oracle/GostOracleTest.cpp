/*
 * Checks the system's GOST 28147-89 cipher, the cipher inside the GOST R 34.11-94 hash, Stribog
 * and the 34.11-94 hash against libgcrypt, which serves as the oracle. Each test draws keys and
 * messages from a SeededRandom whose description goes into the trace, so a failing run can be
 * replayed with the same inputs. Both sides compute their result, and the results are compared as
 * hex strings. The cipher tests open one ECB handle, set its table once and re-key it in every
 * trial. The Stribog tests pass through a byte-order adapter and pin the exact cases where the
 * system's digest may differ from the standard's.
 */
#include "tests/crypto/oracle/LibgcryptSetup.h"

#include "crypto/gost28147/Gost28147.h"
#include "crypto/gosthash/GostHash.h"
#include "crypto/stribog/Stribog.h"
#include "tests/crypto/GostTestHelpers.h"
#include "tests/crypto/HashDigests.h"
#include "tests/crypto/StandardGostHash.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        using namespace GostTest;

        // libgcrypt's name of the table that is the cipher's default table.
        const char *const CryptoProTableOid = "1.2.643.2.2.30.1";

        class GostOracleTest : public LibgcryptOracleTest
        {
        protected:
            // Used once per handle, right after gcry_cipher_open and before the first key is set.
            // The const_cast is there only to fit the control call's non-const buffer parameter.
            static void UseCryptoProTable(gcry_cipher_hd_t cipher)
            {
                ASSERT_EQ(gcry_cipher_ctl(cipher, GCRYCTL_SET_SBOX, const_cast<char *>(CryptoProTableOid), 0), 0u);
            }

            // The standard function reads a message as a little-endian
            // number and writes its digest so; the system's 64-byte values
            // are big-endian.
            static Bytes StandardStribogInSystemOrder(const Bytes &message)
            {
                // Both reversals are needed: the message goes in byte-reversed, and the digest
                // comes back reversed again. For a message 01 02 03, libgcrypt hashes 03 02 01,
                // and the returned digest's last byte becomes its first.
                return Reversed(LibgcryptDigest(GCRY_MD_STRIBOG512, Reversed(message)));
            }
        };
    }

    TEST_F(GostOracleTest, Gost28147WithTheDefaultTableMatchesLibgcrypt)
    {
        SeededRandom random(28147);
        SCOPED_TRACE(random.Description());

        gcry_cipher_hd_t cipher;
        ASSERT_EQ(gcry_cipher_open(&cipher, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0), 0u);
        UseCryptoProTable(cipher);

        // Each trial uses a new 32-byte key and a whole number of 8-byte blocks, which ECB
        // requires.
        for (int trial = 0; trial < 3000; ++trial)
        {
            Bytes key = random.Bytes(32);
            Bytes data = random.Bytes(8 * random.Between(1, 9));

            // libgcrypt takes the table as it is, with no digest mixed in.
            gost_key_schedule schedule = ScheduleWithTable(key, gost_default_sbox);

            Bytes ours(data.size()), oursDecrypted(data.size());
            for (size_t offset = 0; offset < data.size(); offset += 8)
            {
                gost_encrypt_block(data.data() + offset, ours.data() + offset, &schedule);
                // The decryption is applied to the same random data, not to the ciphertext. Each
                // direction is therefore checked against libgcrypt on its own, not as a round
                // trip.
                gost_decrypt_block(data.data() + offset, oursDecrypted.data() + offset, &schedule);
            }

            Bytes theirs(data.size()), theirsDecrypted(data.size());
            ASSERT_EQ(gcry_cipher_setkey(cipher, key.data(), key.size()), 0u);
            ASSERT_EQ(gcry_cipher_encrypt(cipher, theirs.data(), theirs.size(), data.data(), data.size()), 0u);
            ASSERT_EQ(gcry_cipher_decrypt(cipher, theirsDecrypted.data(), theirsDecrypted.size(), data.data(), data.size()), 0u);

            ASSERT_EQ(ToHex(ours), ToHex(theirs)) << "encryption, trial " << trial;
            ASSERT_EQ(ToHex(oursDecrypted), ToHex(theirsDecrypted)) << "decryption, trial " << trial;

            Bytes run(data.size()), runDecrypted(data.size());
            // The block-run functions take a block count, data.size() / 8, and must give the same
            // bytes as the single-block loop and libgcrypt.
            gost_encrypt_blocks(data.data(), run.data(), data.size() / 8, &schedule);
            gost_decrypt_blocks(data.data(), runDecrypted.data(), data.size() / 8, &schedule);
            ASSERT_EQ(ToHex(run), ToHex(theirs)) << "encryption of a block run, trial " << trial;
            ASSERT_EQ(ToHex(runDecrypted), ToHex(theirsDecrypted)) << "decryption of a block run, trial " << trial;
        }
        gcry_cipher_close(cipher);
    }

    TEST_F(GostOracleTest, GostHashCipherMatchesLibgcrypt)
    {
        SeededRandom random(341194);
        SCOPED_TRACE(random.Description());

        gcry_cipher_hd_t cipher;
        ASSERT_EQ(gcry_cipher_open(&cipher, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0), 0u);
        UseCryptoProTable(cipher);
        for (int trial = 0; trial < 3000; ++trial)
        {
            Bytes key = random.Bytes(32), block = random.Bytes(8), ours(8), theirs(8);
            // gosthash_encrypt takes the raw 32-byte key with no schedule, one 8-byte block per
            // call.
            gosthash_encrypt(block.data(), ours.data(), key.data());
            ASSERT_EQ(gcry_cipher_setkey(cipher, key.data(), key.size()), 0u);
            ASSERT_EQ(gcry_cipher_encrypt(cipher, theirs.data(), 8, block.data(), 8), 0u);
            ASSERT_EQ(ToHex(ours), ToHex(theirs)) << "trial " << trial;
        }
        gcry_cipher_close(cipher);
    }

    TEST_F(GostOracleTest, StribogSingleShortUpdateMatchesLibgcrypt)
    {
        SeededRandom random(2012);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 3000; ++trial)
        {
            // Lengths stay below one 64-byte block, so the single update never completes a block
            // and the whole message reaches final.
            Bytes message = random.Bytes(random.Between(0, 63));
            ASSERT_EQ(ToHex(StribogDigest({ message })), ToHex(StandardStribogInSystemOrder(message)))
                << "trial " << trial << ", " << message.size() << " bytes";
        }
    }

    TEST_F(GostOracleTest, StribogDepartsFromTheStandardOnlyWhereItsRulesSay)
    {
        SeededRandom random(64);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 500; ++trial)
        {
            Bytes block = random.Bytes(64);
            // Drops the case in which both last bytes are 0xff, which the first check would
            // otherwise hit. That case is forced and checked at the end of the trial.
            if (block[62] == 0xff && block[63] == 0xff)
                block[63] = 0x00;

            // A full held block, absorbed by an update of 0 bytes, leaves
            // final an empty part to pad: the standard's digest.
            ASSERT_EQ(ToHex(StribogDigest({ block, Bytes() })), ToHex(StandardStribogInSystemOrder(block))) << "trial " << trial;

            // Absorbed by final unpadded: not the standard's.
            ASSERT_NE(ToHex(StribogDigest({ block })), ToHex(StandardStribogInSystemOrder(block))) << "trial " << trial;

            // Both last bytes 0xff: adding the padded empty part to Sigma
            // meets the carry rule.
            block[62] = block[63] = 0xff;
            ASSERT_NE(ToHex(StribogDigest({ block, Bytes() })), ToHex(StandardStribogInSystemOrder(block))) << "trial " << trial;
        }
    }

    TEST_F(GostOracleTest, GostHashWithStandardKeyGenerationMatchesLibgcryptCryptoPro)
    {
        SeededRandom random(3411);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 2000; ++trial)
        {
            // Lengths from 0 to 300 span up to ten 32-byte blocks, with and without a partial last
            // block.
            Bytes message = random.Bytes(random.Between(0, 300));
            Bytes theirs = LibgcryptDigest(GCRY_MD_GOSTR3411_CP, message);
            ASSERT_EQ(ToHex(StandardGostHash(message)), ToHex(theirs)) << "trial " << trial << ", " << message.size() << " bytes";

            // The same inputs through GostHashDigest are required to differ, so a change that made
            // it standard would fail here.
            ASSERT_NE(ToHex(GostHashDigest(message)), ToHex(theirs)) << "the in-place A must depart, trial " << trial;
        }

        // Blocks whose sum carries through every byte of Sigma.
        Bytes carrying = Concatenated(Bytes(32, 0xff), Concatenated(Bytes(1, 0x01), Bytes(31, 0x00)));
        // The first block sets Sigma to 32 bytes of 0xff. Adding the second block's 1 carries
        // through all 32 bytes.
        EXPECT_EQ(ToHex(StandardGostHash(carrying)), ToHex(LibgcryptDigest(GCRY_MD_GOSTR3411_CP, carrying)));
    }
}
