/*
 * Runs the volume layer's XTS mode against outside references on every cipher path the fixture
 * provides. Grasshopper XTS is compared with the GOST provider's Kuznyechik XTS driver using
 * random keys, data lengths and start units, including units near 2^64. The mode's 16-byte-block
 * path is also driven with an OpenSSL AES-128 cipher, wrapped as a volume-layer Cipher, against
 * the IEEE 1619 XTS-AES vectors. Each case encrypts, compares, then decrypts back to the
 * plaintext.
 */
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/OnEveryCipherPath.h"
#include "tests/support/GostProviderXts.h"
#include "tests/support/SeededRandom.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    // On every cipher path.
    class XtsOracleTest : public OnEveryCipherPath
    {
    };

    // XTS over Grasshopper against the independent driver over the OpenSSL
    // GOST provider's Kuznyechik: random keys and data, whole and partial
    // units, units 0, 2^40 - 1 and up to the wrap at 2^64, with and without
    // a sector offset, there and back.
    TEST_P (XtsOracleTest, GrasshopperAgreesWithTheGostProvider)
    {
        SeededRandom random (0x4f52434c);
        SCOPED_TRACE (random.Description());

        const uint64_t max = std::numeric_limits<uint64_t>::max();
        // The first five rounds take fixed start units: 0, 2^40 - 1, two units just below the
        // 64-bit wrap, and one arbitrary value. All later rounds draw the unit at random.
        const uint64_t firstUnits[] = { 0, (uint64_t (1) << 40) - 1, max - 2, max, 0x123456789aull };
        GostProviderXts oracle;

        for (int round = 0; round < 60; ++round)
        {
            const Bytes key = random.Bytes (32), xtsKey = random.Bytes (32);
            const SharedPtr<EncryptionAlgorithm> algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), key, xtsKey);
            const SharedPtr<EncryptionMode> mode = algorithm->GetMode();
            // The oracle is rekeyed with the same two 32-byte keys each round. Every round uses
            // fresh keys, and the algorithm is keyed through KeyAlgorithm.
            oracle.SetKeys (key.data(), xtsKey.data());

            const uint64_t firstUnit = round < 5 ? firstUnits[round] : random.Between (0, max);
            // Every third round uses a length that is a multiple of 16 but usually not of 512,
            // from 16 to 1600 bytes. This exercises a final partial data unit.
            const bool partialUnit = round % 3 == 2;
            const Bytes plaintext = random.Bytes (partialUnit ? 16 * random.Between (1, 100) : 512 * random.Between (1, 6));
            const std::string trace = "first unit " + std::to_string (firstUnit) + ", " + std::to_string (plaintext.size())
                + " bytes, key " + ToHex (key) + ", XTS key " + ToHex (xtsKey);

            Bytes expected = plaintext;
            // The oracle's ciphertext for the plaintext starting at firstUnit is the reference for
            // both ways the mode is driven below.
            oracle.Encrypt (expected.data(), expected.size(), firstUnit);

            // The sector offset reaches any unit, the wrap at 2^64 included;
            // the header path (from unit 0) takes it as well.
            mode->SetSectorOffset (firstUnit);
            Bytes actual = plaintext;
            // Through the algorithm, the whole buffer is encrypted from the unit set as the sector
            // offset. With the max start unit, the units run past 2^64 and wrap to 0.
            algorithm->Encrypt (actual.data(), actual.size());
            ASSERT_EQ (ToHex (expected), ToHex (actual)) << trace;
            algorithm->Decrypt (actual.data(), actual.size());
            ASSERT_EQ (ToHex (plaintext), ToHex (actual)) << trace;

            // Sectors without an offset, and sector and offset together.
            if (!partialUnit && firstUnit < (uint64_t (1) << 54))
            {
                // The offset and the start sector always add up to firstUnit. For example,
                // firstUnit 10 runs once as sector 10 with offset 0, and once as sector 5 with
                // offset 5. Both must give the oracle's bytes.
                const uint64_t sectorOffset = firstUnit / 2;
                for (uint64_t offset : { uint64_t (0), sectorOffset })
                {
                    mode->SetSectorOffset (offset);
                    actual = plaintext;
                    mode->EncryptSectorsSingleThread (actual.data(), firstUnit - offset, actual.size() / 512, 512);
                    ASSERT_EQ (ToHex (expected), ToHex (actual)) << trace << ", offset " << offset;

                    // The mode's output is decrypted with the oracle, not the mode, so each
                    // direction is checked against the outside code.
                    oracle.Decrypt (actual.data(), actual.size(), firstUnit);
                    ASSERT_EQ (ToHex (plaintext), ToHex (actual)) << trace;
                }
            }
            // The offset is cleared at the end of each round, so the mode is left with no offset
            // after the loop.
            mode->SetSectorOffset (0);
        }
    }

    namespace
    {
        // AES-128 from OpenSSL as a cipher of the volume layer, so that the
        // mode can be run on the IEEE 1619 XTS-AES vectors: the 16-byte path
        // must be that standard's XTS whatever the cipher.
        class CipherAes128ForTest : public Cipher
        {
        public:
            // Only the block size, key size and name describe the cipher. Encrypt and Decrypt go
            // straight to OpenSSL.
            size_t GetBlockSize () const override { return 16; }
            size_t GetKeySize () const override { return 16; }
            std::wstring GetName () const override { return L"AES-128"; }
            SharedPtr<Cipher> CreateNew () const override { return SharedPtr<Cipher> (new CipherAes128ForTest()); }
            // Scheduled-key operations are not used by this cipher, because Encrypt and Decrypt
            // are overridden. Any path that still calls them fails with NotApplicable and does not
            // produce wrong bytes quietly.
            void DeriveScheduledKey (byte*, const byte*, size_t) const override { throw NotApplicable (SRC_POS); }
            void EncryptWithSchedule (byte*, const byte*) const override { throw NotApplicable (SRC_POS); }
            void DecryptWithSchedule (byte*, const byte*) const override { throw NotApplicable (SRC_POS); }
            size_t GetScheduledKeySize () const override { return 16; }
            void Encrypt (byte* data) const override { Transform (data, 1); }
            void Decrypt (byte* data) const override { Transform (data, 0); }

        protected:
            // The "scheduled" key is the raw 16-byte AES key. Transform hands it to OpenSSL for
            // each block.
            void ScheduleKey (const byte* key) override { Memory::Copy (ScheduledKey.GetData(), key, 16); }

            // Transform encrypts or decrypts one 16-byte block in place with AES-128-ECB and no
            // padding, using a new context each call. encrypt is 1 for encryption and 0 for
            // decryption, as EVP_CipherInit_ex expects.
            void Transform (byte* data, int encrypt) const
            {
                EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
                int written = 0;
                // The chain stops at the first failing step. It counts as done only if exactly 16
                // bytes came out.
                const bool done = context && EVP_CipherInit_ex (context, EVP_aes_128_ecb(), nullptr, ScheduledKey.GetData(), nullptr, encrypt) == 1
                    && EVP_CIPHER_CTX_set_padding (context, 0) == 1 && EVP_CipherUpdate (context, data, &written, data, 16) == 1 && written == 16;
                // The context is freed on success and on failure. EVP_CIPHER_CTX_free accepts a
                // null pointer if allocation failed.
                EVP_CIPHER_CTX_free (context);
                if (!done)
                    throw ExternalException (SRC_POS, L"OpenSSL AES-128");
            }
        };
    }

    TEST_P (XtsOracleTest, StandardPathIsIeee1619Xts)
    {
        // The ramp of bytes 0 to 255, twice over, is the 512-byte plaintext of the third vector.
        Bytes ramp (512);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = uint8_t (i);

        struct { const char* Source; const char* Key1; const char* Key2; uint64_t Unit; Bytes Plaintext; const char* Ciphertext; } vectors[] = {
            { "IEEE 1619-2007 annex B, vector 1", "00000000000000000000000000000000", "00000000000000000000000000000000", 0, Bytes (32, 0),
              "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e" },
            { "IEEE 1619-2007 annex B, vector 2", "11111111111111111111111111111111", "22222222222222222222222222222222", 219902325555ull, Bytes (32, 0x44),
              "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0" },
            { "IEEE 1619-2007 annex B, vector 4", "27182818284590452353602874713526", "31415926535897932384626433832795", 0, ramp,
              "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89cc78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
              "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"
              "5ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
              "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e"
              "94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3"
              "e7ff72b1e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
              "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752afe656bb3c17256a9f6e9bf19fdd5a38fc82bbe872c5539edb609ef4f79c203e"
              "bb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18deb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568" },
        };

        for (const auto& v : vectors)
        {
            SCOPED_TRACE (v.Source);
            CipherList ciphers { SharedPtr<Cipher> (new CipherAes128ForTest()) };
            const Bytes key1 = FromHex (v.Key1), key2 = FromHex (v.Key2);
            // Key1 keys the data cipher and key2 becomes the mode's tweak key, matching the two
            // keys of XTS-AES-128 in IEEE 1619.
            ciphers.front()->SetKey (ConstBufferPtr (key1.data(), key1.size()));

            EncryptionModeXTS mode;
            mode.SetCiphers (ciphers);
            mode.SetKey (ConstBufferPtr (key2.data(), key2.size()));
            // Each vector's data unit number is given as the sector offset, so Encrypt starts its
            // tweak there.
            mode.SetSectorOffset (v.Unit);

            Bytes data = v.Plaintext;
            mode.Encrypt (data.data(), data.size());
            // The expected ciphertext is compared in hex as written in the vector. ToHex must
            // therefore give lowercase digits.
            EXPECT_EQ (v.Ciphertext, ToHex (data));
            mode.Decrypt (data.data(), data.size());
            EXPECT_EQ (ToHex (v.Plaintext), ToHex (data));
        }
    }

    // Each test runs once for each cipher path EveryCipherPath returns, named by
    // CipherPathTestName.
    INSTANTIATE_TEST_SUITE_P (EveryPath, XtsOracleTest, ::testing::ValuesIn (EveryCipherPath()), CipherPathTestName);
}
