/*
 * Checks the GOST R 34.12-2015 128-bit block cipher through both its reference and fast paths. The
 * tests cover the standard's example block, its round keys and single transforms, separate and
 * in-place buffers, bit-for-bit agreement on random keys and blocks, the eight-byte swap, and
 * round-key masking. The reference keeps values in a working form with each 8-byte half reversed,
 * so the helpers here swap the halves to compare against hex printed in the standard's order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "crypto/grasshopper/Grasshopper.h"
#include "crypto/grasshopper/GrasshopperFast.h"
#include "crypto/grasshopper/GrasshopperTransforms.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        // The key of the standard's example, printed in the standard's byte order.
        const char *const StandardKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";

        // The reference and the fast path behind one face, so that every
        // behaviour is checked on both.
        struct CipherPath
        {
            const char *Name;
            // Each call expands the key afresh, so a path takes only raw key bytes and hides which
            // schedule type it uses.
            std::function<void(const uint8_t *key, const uint8_t *in, uint8_t *out)> Encrypt;
            std::function<void(const uint8_t *key, const uint8_t *in, uint8_t *out)> Decrypt;
        };

        std::vector<CipherPath> CipherPaths()
        {
            return {
                { "reference",
                  [](const uint8_t *key, const uint8_t *in, uint8_t *out) { grasshopper_key_schedule s; grasshopper_set_key(key, &s); grasshopper_encrypt_block(&s, in, out); },
                  [](const uint8_t *key, const uint8_t *in, uint8_t *out) { grasshopper_key_schedule s; grasshopper_set_key(key, &s); grasshopper_decrypt_block(&s, in, out); } },
                { "fast",
                  [](const uint8_t *key, const uint8_t *in, uint8_t *out) { grasshopper_fast_schedule s; grasshopper_fast_set_key(key, &s); grasshopper_fast_encrypt_block(&s, in, out); },
                  [](const uint8_t *key, const uint8_t *in, uint8_t *out) { grasshopper_fast_schedule s; grasshopper_fast_set_key(key, &s); grasshopper_fast_decrypt_block(&s, in, out); } },
            };
        }

        // Working form back to the standard's order: each half reversed.
        std::string StandardHex(const uint8_t *workingForm)
        {
            // Copies first so the caller's working-form bytes are left as they are.
            uint8_t value[16];
            std::memcpy(value, workingForm, 16);
            grasshopper_bswap64(value);
            grasshopper_bswap64(value + 8);
            return ToHex(value, 16);
        }

        // Inverse of StandardHex: swaps each half of the printed value into working form, then
        // loads it as a transform input.
        GrasshopperTransforms::WorkingValue WorkingFromHex(const std::string &hex)
        {
            Bytes value = FromHex(hex);
            grasshopper_bswap64(value.data());
            grasshopper_bswap64(value.data() + 8);
            return GrasshopperTransforms::Load(value.data());
        }

        // Stores a transform result and prints it in the standard's order.
        std::string HexFromWorking(GrasshopperTransforms::WorkingValue value)
        {
            uint8_t bytes[16];
            GrasshopperTransforms::Store(value, bytes);
            return StandardHex(bytes);
        }
    }

    TEST(Grasshopper, EncryptsAndDecryptsTheStandardExampleInPlace)
    {
        struct KnownAnswer { const char *Source, *Key, *Plaintext, *Ciphertext; };
        const KnownAnswer answers[] = {
            { "RFC 7801 section 5.5 (GOST R 34.12-2015 A.1.5)", StandardKey, "1122334455667700ffeeddccbbaa9988", "7f679d90bebc24305a468d42b9d4edcd" },
        };

        for (const CipherPath &path : CipherPaths())
            for (const KnownAnswer &answer : answers)
            {
                SCOPED_TRACE(std::string(path.Name) + ": " + answer.Source);
                const Bytes key = FromHex(answer.Key);
                Bytes block = FromHex(answer.Plaintext);

                // Input and output are the same buffer, so both paths are checked in place.
                path.Encrypt(key.data(), block.data(), block.data());
                EXPECT_EQ(answer.Ciphertext, ToHex(block));

                // Decrypting the result must restore the plaintext in the same buffer.
                path.Decrypt(key.data(), block.data(), block.data());
                EXPECT_EQ(answer.Plaintext, ToHex(block));
            }
    }

    TEST(Grasshopper, KeyExpansionGivesTheStandardRoundKeys)
    {
        // RFC 7801 section 5.4 (GOST R 34.12-2015 A.1.4).
        const char *const roundKeys[10] = {
            "8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef",
            "db31485315694343228d6aef8cc78c44", "3d4553d8e9cfec6815ebadc40a9ffd04",
            "57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
            "51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984",
            "bb44e25378c73123a5f32f73cdb6e517", "72e9dd7416bcf45b755dbaa88e4a4043",
        };
        const Bytes key = FromHex(StandardKey);
        // Both expansions read from this copy, which is compared with the key after each one to
        // catch any write.
        Bytes keyCopy = key;

        grasshopper_key_schedule schedule;
        grasshopper_set_key(keyCopy.data(), &schedule);
        EXPECT_EQ(key, keyCopy) << "key expansion must not change the key";

        grasshopper_fast_schedule fast;
        grasshopper_fast_set_key(keyCopy.data(), &fast);
        EXPECT_EQ(key, keyCopy);

        for (int j = 0; j < 10; ++j)
        {
            SCOPED_TRACE("K" + std::to_string(j + 1));
            // The reference schedule keeps round keys in working form and needs StandardHex, while
            // the fast schedule's encrypt keys already match the printed order.
            EXPECT_EQ(roundKeys[j], StandardHex(schedule.round_keys[j])) << "reference schedule, working form read back";
            EXPECT_EQ(roundKeys[j], ToHex(fast.encrypt_keys[j], 16)) << "fast schedule";
        }
    }

    TEST(Grasshopper, TransformsGiveTheStandardExamples)
    {
        using namespace GrasshopperTransforms;
        // Each row pairs a transform with the standard's input and output; the inverse rows run
        // the same vectors backwards.
        struct KnownAnswer { const char *Source; std::function<WorkingValue(WorkingValue)> Transform; const char *Input, *Output; };
        const KnownAnswer answers[] = {
            { "RFC 7801 5.1, S", TransformS, "ffeeddccbbaa99881122334455667700", "b66cd8887d38e8d77765aeea0c9a7efc" },
            { "RFC 7801 5.1, S^-1", TransformSInverse, "b66cd8887d38e8d77765aeea0c9a7efc", "ffeeddccbbaa99881122334455667700" },
            { "RFC 7801 5.2, R", StepR, "00000000000000000000000000000100", "94000000000000000000000000000001" },
            { "RFC 7801 5.2, R^-1", StepRInverse, "94000000000000000000000000000001", "00000000000000000000000000000100" },
            { "RFC 7801 5.3, L", TransformL, "64a59400000000000000000000000000", "d456584dd0e3e84cc3166e4b7fa2890d" },
            { "RFC 7801 5.3, L^-1", TransformLInverse, "d456584dd0e3e84cc3166e4b7fa2890d", "64a59400000000000000000000000000" },
            { "RFC 7801 5.4, C1 = L(1)", TransformL, "00000000000000000000000000000001", "6ea276726c487ab85d27bd10dd849401" },
            { "RFC 7801 5.4, C8 = L(8)", TransformL, "00000000000000000000000000000008", "f6593616e6055689adfba18027aa2a08" },
        };
        // Each input goes from printed form to working form, through the transform, and back to
        // printed order.
        for (const KnownAnswer &answer : answers)
            EXPECT_EQ(answer.Output, HexFromWorking(answer.Transform(WorkingFromHex(answer.Input)))) << answer.Source;
    }

    TEST(Grasshopper, SeparateOutputLeavesTheInputUnchanged)
    {
        const Bytes key = FromHex(StandardKey);
        const Bytes plaintext = FromHex("1122334455667700ffeeddccbbaa9988");

        for (const CipherPath &path : CipherPaths())
        {
            SCOPED_TRACE(path.Name);
            // Separate buffers: encryption must not touch its input, and decryption from a const
            // copy must restore the plaintext into the old input buffer.
            Bytes input = plaintext, output(16);
            path.Encrypt(key.data(), input.data(), output.data());
            EXPECT_EQ(plaintext, input);
            EXPECT_EQ("7f679d90bebc24305a468d42b9d4edcd", ToHex(output));

            const Bytes ciphertext = output;
            path.Decrypt(key.data(), ciphertext.data(), input.data());
            EXPECT_EQ(plaintext, input);
            EXPECT_EQ("7f679d90bebc24305a468d42b9d4edcd", ToHex(ciphertext));
        }
    }

    TEST(Grasshopper, FastPathAgreesWithTheReferenceBitForBit)
    {
        // A fixed seed, shown by the trace, makes any failure reproducible.
        SeededRandom random(0x6b757a6e);
        SCOPED_TRACE(random.Description());

        // 64 keys with 64 random blocks each; every block is encrypted and decrypted under both
        // schedules.
        for (int keyIndex = 0; keyIndex < 64; ++keyIndex)
        {
            const Bytes key = random.Bytes(32);
            grasshopper_key_schedule reference;
            grasshopper_fast_schedule fast;
            grasshopper_set_key(key.data(), &reference);
            grasshopper_fast_set_key(key.data(), &fast);

            for (int blockIndex = 0; blockIndex < 64; ++blockIndex)
            {
                const Bytes block = random.Bytes(16);
                uint8_t expected[16], actual[16];

                grasshopper_encrypt_block(&reference, block.data(), expected);
                grasshopper_fast_encrypt_block(&fast, block.data(), actual);
                ASSERT_EQ(ToHex(expected, 16), ToHex(actual, 16)) << "encryption, key " << ToHex(key) << ", block " << ToHex(block);

                // Decryption is applied to the random block itself, which is valid because the
                // cipher is a permutation of 16-byte blocks.
                grasshopper_decrypt_block(&reference, block.data(), expected);
                grasshopper_fast_decrypt_block(&fast, block.data(), actual);
                ASSERT_EQ(ToHex(expected, 16), ToHex(actual, 16)) << "decryption, key " << ToHex(key) << ", block " << ToHex(block);

                // Decrypting the reference ciphertext and encrypting it back in place on the fast
                // path must return it unchanged.
                grasshopper_fast_decrypt_block(&fast, expected, actual);
                grasshopper_fast_encrypt_block(&fast, actual, actual);
                ASSERT_EQ(ToHex(expected, 16), ToHex(actual, 16)) << "round trip, key " << ToHex(key);
            }

            // Runs of consecutive blocks, four at a time and the rest singly.
            const size_t count = random.Between(0, 11);
            // The fast multi-block calls work in place on count consecutive blocks and are
            // compared with the reference applied block by block.
            const Bytes data = random.Bytes(16 * count);
            Bytes expectedEncryption = data, expectedDecryption = data, encrypted = data, decrypted = data;
            for (size_t block = 0; block < count; ++block)
            {
                grasshopper_encrypt_block(&reference, &expectedEncryption[16 * block], &expectedEncryption[16 * block]);
                grasshopper_decrypt_block(&reference, &expectedDecryption[16 * block], &expectedDecryption[16 * block]);
            }
            grasshopper_fast_encrypt_blocks(&fast, encrypted.data(), count);
            grasshopper_fast_decrypt_blocks(&fast, decrypted.data(), count);
            ASSERT_EQ(ToHex(expectedEncryption), ToHex(encrypted)) << count << " blocks, key " << ToHex(key);
            ASSERT_EQ(ToHex(expectedDecryption), ToHex(decrypted)) << count << " blocks, key " << ToHex(key);
        }
    }

    TEST(Grasshopper, Bswap64ReversesEightBytes)
    {
        // Nine bytes: only the first eight are reversed, so the trailing 08 shows that no byte
        // past them is touched.
        Bytes bytes = FromHex("000102030405060708");
        grasshopper_bswap64(bytes.data());
        EXPECT_EQ("070605040302010008", ToHex(bytes));
    }

    TEST(Grasshopper, XorKeyMasksEveryHalfOfEveryRoundKey)
    {
        grasshopper_key_schedule source, destination;
        const Bytes key = FromHex(StandardKey);
        grasshopper_set_key(key.data(), &source);

        // Three 8-byte data words; the third is zero, so counts 2 and 3 give the same mask.
        const Bytes data = FromHex("0102030405060708" "1010101010101010" "0000000000000000");
        struct Case { size_t Count; const char *Mask; };
        // The mask is the XOR of the first count words, applied to both halves of each round key:
        // count 2 gives 01 ^ 10 = 11, 02 ^ 10 = 12 and so on.
        const Case cases[] = {
            { 0, "0000000000000000" },
            { 1, "0102030405060708" },
            { 2, "1112131415161718" },
            { 3, "1112131415161718" },
        };
        // Even count 0 must write every round key, copying the source unchanged, unlike the GOST
        // 28147 xor_key, which leaves the destination alone at count 0.
        for (const Case &c : cases)
        {
            SCOPED_TRACE("count " + std::to_string(c.Count));
            // Filled with 0xAA so that unwritten bytes would show in the comparison.
            std::memset(&destination, 0xAA, sizeof(destination));
            grasshopper_xor_key(&source, &destination, data.data(), c.Count);
            const Bytes mask = FromHex(c.Mask);
            for (int j = 0; j < 10; ++j)
                for (int i = 0; i < 16; ++i)
                    ASSERT_EQ(source.round_keys[j][i] ^ mask[i % 8], destination.round_keys[j][i]) << "K" << j + 1 << " byte " << i;
        }
    }
}
