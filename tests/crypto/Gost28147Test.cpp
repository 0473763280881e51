/*
 * Checks the GOST 28147-89 block cipher code on five fronts: fixed-table known answers, with key
 * and block byte orders converted where a source prints them big-endian; the key setup that XORs
 * nibbles of a digest of the key into the default table; in-place and separate encryption and
 * decryption; the key-word masking of gost_xor_key; and the multi-block calls against single
 * blocks. Schedules come either from gost_set_key with a seeded random key or, for known answers,
 * from ScheduleWithTable with a given table, so the fixed-table tests do not depend on the digest
 * mixing.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "crypto/gost28147/Gost28147.h"
#include "tests/crypto/GostTestHelpers.h"
#include "tests/crypto/HashDigests.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        using namespace GostTest;

        typedef uint32_t Table[8][16]; // unshifted, row 0 for the most significant bits

        // id-GostR3411-94-TestParamSet (RFC 5831), K8 first.
        const Table TestParamSetTable =
        {
            {  1, 15, 13,  0,  5,  7, 10,  4,  9,  2,  3, 14,  6, 11,  8, 12 },
            { 13, 11,  4,  1,  3, 15,  5,  9,  0, 10, 14,  7,  6,  8,  2, 12 },
            {  4, 11, 10,  0,  7,  2,  1, 13,  3,  6,  8,  5,  9, 12, 15, 14 },
            {  6, 12,  7,  1,  5, 15, 13,  8,  4, 10,  9, 14,  0,  3, 11,  2 },
            {  7, 13, 10,  1,  0,  8,  9, 15, 14,  4,  6, 12, 11,  2,  5,  3 },
            {  5,  8,  1, 13, 10,  3,  4,  2, 14, 15, 12,  7,  6,  0,  9, 11 },
            { 14, 11,  4, 12,  6, 13, 15, 10,  2,  3,  8,  1,  0,  7,  5,  9 },
            {  4, 10,  9,  2, 13,  8,  0, 14,  6, 11,  1, 12,  7, 15,  5,  3 },
        };

        // id-tc26-gost-28147-param-Z (GOST R 34.12-2015 Magma), pi7 first.
        const Table ParamZTable =
        {
            {  1,  7, 14, 13,  0,  5,  8,  3,  4, 15, 10,  6,  9, 12, 11,  2 },
            {  8, 14,  2,  5,  6,  9,  1, 12, 15,  4, 11,  0, 13, 10,  3,  7 },
            {  5, 13, 15,  6,  9,  2, 12, 10, 11,  7,  8,  1,  4,  3, 14,  0 },
            {  7, 15,  5, 10,  8,  1,  6, 13,  0,  9,  3, 14, 11,  4,  2, 12 },
            { 12,  8,  2,  1, 13,  4, 15,  6,  7,  0, 10,  5,  3, 14,  9, 11 },
            { 11,  3,  5,  8,  2, 15, 10, 13, 14,  1,  7,  4, 12,  9,  6,  0 },
            {  6,  8,  2,  3,  9, 10,  5, 12,  1, 14,  4,  7, 11, 13,  0, 15 },
            { 12,  4,  6,  2, 10,  5, 11,  9, 14,  8, 13,  7,  0,  3, 15,  1 },
        };

        // Draws 32 key bytes from the caller's generator, so each call advances it and, for a
        // fixed seed, the keys depend on the order of calls.
        gost_key_schedule ScheduleForRandomKey(SeededRandom &random)
        {
            Bytes key = random.Bytes(32);
            gost_key_schedule schedule;
            gost_set_key(key.data(), &schedule);
            return schedule;
        }

        // Magma prints keys, blocks and results as big-endian numbers.
        Bytes MagmaToLittleEndianKey(const Bytes &key)
        {
            Bytes result;
            // Reverses each 4-byte group but keeps the groups in order: a key printed as ffeeddcc
            // bbaa9988 and so on becomes ccddeeff 8899aabb, so each word read little-endian equals
            // the printed number.
            for (size_t i = 0; i < key.size(); i += 4)
                result = Concatenated(result, Reversed(Slice(key, i, i + 4)));
            return result;
        }

        struct BlockVector
        {
            const char *source;
            const Table *table;
            // When set, the vector's key, plaintext and ciphertext are printed big-endian and are
            // converted before use.
            bool magmaByteOrder;
            const char *key;
            const char *plaintext;  // one or more 8-byte blocks
            const char *ciphertext;
        };

        // The last three vectors use the default table with no digest mixed in; the 16-byte one is
        // two blocks, each encrypted on its own.
        const BlockVector BlockVectors[] =
        {
            { "RFC 5831 7.3.1 (errata applied), key K1, block h1", &TestParamSetTable, false,
              "546d203368656c326973652073736e62206167796967747473656865202c3d73", "0000000000000000", "1b0bbc32cebcab42" },
            { "RFC 5831 7.3.1 (errata applied), key K2, block h2", &TestParamSetTable, false,
              "2033394d6c320d0965201a166e62001d6779410674740e136865160d3d730c11", "0000000000000000", "fdcf9b5dc8eb0352" },
            { "RFC 5831 7.3.1 (errata applied), key K3, block h3", &TestParamSetTable, false,
              "39b213f5f209a13f1ae9ba3aff1d0c6241f9e1c7f113008516f20d73f311b180", "0000000000000000", "280eff009958348d" },
            { "RFC 5831 7.3.1 (errata applied), key K4, block h4", &TestParamSetTable, false,
              "ec0a8ba15ec004a8bac50cac0c621deee1c7b8e7007ae2ecf2731bff4e80e2a0", "0000000000000000", "2d562a0d190486e7" },
            { "RFC 8891 appendix A (GOST R 34.12-2015 A.2, Magma)", &ParamZTable, true,
              "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "fedcba9876543210", "4ee901e5c2d8ca3d" },
            { "default table unmixed, computed with libgcrypt (1.2.643.2.2.30.1)", &gost_default_sbox, false,
              "546d203368656c326973652073736e62206167796967747473656865202c3d73", "0000000000000000", "2b67c5c42aacbf09" },
            { "default table unmixed, computed with libgcrypt (1.2.643.2.2.30.1)", &gost_default_sbox, false,
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
              "000102030405060708090a0b0c0d0e0f", "10aa1be3d8705fe1d000edc1ddc82e59" },
            { "default table unmixed, computed with libgcrypt (1.2.643.2.2.30.1)", &gost_default_sbox, false,
              "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000", "8d99785f93603fd9" },
        };

        // Collects one bit per 4-bit value found in the row after undoing the row's shift; 0xffff
        // means all 16 values occur, so any duplicate leaves a bit clear and gives false.
        bool IsPermutation(const uint32_t *row, int shift)
        {
            uint32_t seen = 0;
            for (int i = 0; i < 16; ++i)
                seen |= 1u << ((row[i] >> shift) & 15);
            return seen == 0xffff;
        }
    }

    TEST(Gost28147Test, FixedTableBlockTransformKnownAnswers)
    {
        for (const BlockVector &v : BlockVectors)
        {
            Bytes key = FromHex(v.key), plaintext = FromHex(v.plaintext), expected = FromHex(v.ciphertext);
            // The Magma vector prints the key as eight big-endian words and the block as one
            // big-endian 64-bit number, so the key is reversed word by word and the blocks as a
            // whole.
            if (v.magmaByteOrder)
            {
                key = MagmaToLittleEndianKey(key);
                plaintext = Reversed(plaintext);
                expected = Reversed(expected);
            }
            // Built without gost_set_key, so no digest is mixed in and the table is used as
            // printed.
            gost_key_schedule schedule = ScheduleWithTable(key, *v.table);

            Bytes encrypted(plaintext.size()), decrypted(plaintext.size());
            for (size_t offset = 0; offset < plaintext.size(); offset += 8)
            {
                gost_encrypt_block(plaintext.data() + offset, encrypted.data() + offset, &schedule);
                // Decryption reads the freshly encrypted block, so the second check fails if
                // either direction is wrong.
                gost_decrypt_block(encrypted.data() + offset, decrypted.data() + offset, &schedule);
            }
            EXPECT_EQ(ToHex(encrypted), ToHex(expected)) << v.source;
            EXPECT_EQ(ToHex(decrypted), ToHex(plaintext)) << v.source;
        }
    }

    TEST(Gost28147Test, KeySetupMixesTheKeyDigestIntoTheDefaultTable)
    {
        // Where each digest nibble goes: byte 4i + offset of the digest,
        // high or low four bits, to entry i of the row named.
        struct Destination
        {
            int offset;
            int highRow;
            int lowRow;
        };
        // Digest byte 4i + offset feeds entry i of two rows: with offset 0 and byte 0x5a at i = 2
        // (digest byte 8), row 6 entry 2 is XORed with 5 and row 7 entry 2 with 0xa.
        const Destination destinations[] = { { 0, 6, 7 }, { 1, 4, 5 }, { 2, 2, 3 }, { 3, 0, 1 } };

        SeededRandom random(2814789);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 20; ++trial)
        {
            Bytes key = random.Bytes(32);
            // Kept to confirm that gost_set_key reads the key without writing to it.
            Bytes keyCopy = key;

            gost_key_schedule schedule;
            gost_set_key(key.data(), &schedule);
            EXPECT_EQ(ToHex(key), ToHex(keyCopy)) << "key setup changed the key";

            Bytes digest = StribogDigest(key);

            uint32_t expected[8][16];
            for (int i = 0; i < 16; ++i)
            {
                for (const Destination &d : destinations)
                {
                    uint8_t b = digest[4 * i + d.offset];
                    expected[d.highRow][i] = gost_default_sbox[d.highRow][i] ^ (b >> 4);
                    expected[d.lowRow][i] = gost_default_sbox[d.lowRow][i] ^ (b & 15);
                }
            }
            // The schedule stores each row pre-shifted by 28 - 4 * row bits, so row 0 fills bits
            // 28..31 and row 7 bits 0..3.
            for (int row = 0; row < 8; ++row)
            {
                for (int i = 0; i < 16; ++i)
                    ASSERT_EQ(schedule.sbox[row][i], expected[row][i] << (28 - 4 * row))
                        << "row " << row << ", entry " << i << ", trial " << trial;
            }
            // Key words are the 32 key bytes read as eight little-endian words.
            for (int w = 0; w < 8; ++w)
                ASSERT_EQ(schedule.key[w], LittleEndianWord(key.data() + 4 * w)) << "key word " << w;
        }
    }

    TEST(Gost28147Test, DecryptionInvertsEncryptionInPlaceAndApart)
    {
        SeededRandom random(1989);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 50; ++trial)
        {
            gost_key_schedule schedule = ScheduleForRandomKey(random);

            bool somePermutationBroken = false;
            // Feistel decryption does not need a permutation table, so the round trip below must
            // hold even when a derived row repeats a value; the expectation requires at least one
            // such row in each trial.
            for (int row = 0; row < 8; ++row)
                somePermutationBroken |= !IsPermutation(schedule.sbox[row], 28 - 4 * row);
            EXPECT_TRUE(somePermutationBroken) << "a derived table of permutations only would weaken this test";

            Bytes block = random.Bytes(8);
            Bytes apart(8);
            gost_encrypt_block(block.data(), apart.data(), &schedule);

            // Encrypting into the same buffer must match the separate output, so any write to the
            // output before the input is fully read would show here.
            Bytes inPlace = block;
            gost_encrypt_block(inPlace.data(), inPlace.data(), &schedule);
            ASSERT_EQ(ToHex(inPlace), ToHex(apart)) << "trial " << trial;

            gost_decrypt_block(inPlace.data(), inPlace.data(), &schedule);
            ASSERT_EQ(ToHex(inPlace), ToHex(block)) << "trial " << trial;
        }
    }

    TEST(Gost28147Test, XorKeyRewritesOnlyTheKeyWords)
    {
        SeededRandom random(4101);
        gost_key_schedule source = ScheduleForRandomKey(random);

        gost_key_schedule pattern;
        // Filling with 0xa5 makes any written field differ from the pattern, so untouched parts
        // can be checked byte for byte.
        memset(&pattern, 0xa5, sizeof(pattern));

        struct Case
        {
            const char *what;
            const char *dataHex;
            uint32_t count;
            bool writesKeys;
            uint32_t mix;
        };
        // The mix is the XOR of the count data words read little-endian, applied to every source
        // key word: ffffffffff000000 gives words 0xffffffff and 0x000000ff, so the mix is
        // 0xffffff00, and the three words 1, 2 and 4 give 7; count 0 leaves the pattern.
        const Case cases[] =
        {
            { "count 0 writes nothing", "0102030405060708", 0, false, 0 },
            { "two words a and b mix in a ^ b", "0102030404030201", 2, true, 0x04030201u ^ 0x01020304u },
            { "equal words leave the source's key words", "efbeaddeefbeadde", 2, true, 0 },
            { "data unit 0", "0000000000000000", 2, true, 0 },
            { "data unit 2^40 - 1: the high word takes part", "ffffffffff000000", 2, true, 0xffffffffu ^ 0x000000ffu },
            { "three words", "010000000200000004000000", 3, true, 7 },
        };
        for (const Case &c : cases)
        {
            // Each case starts from the unwritten pattern, so an earlier case cannot make a later
            // one pass.
            gost_key_schedule destination = pattern;
            Bytes data = FromHex(c.dataHex);
            gost_xor_key(&source, &destination, data.data(), c.count);

            // The table must stay unwritten whatever the count.
            EXPECT_EQ(memcmp(destination.sbox, pattern.sbox, sizeof(pattern.sbox)), 0) << c.what;
            for (int w = 0; w < 8; ++w)
            {
                uint32_t expected = c.writesKeys ? source.key[w] ^ c.mix : pattern.key[w];
                EXPECT_EQ(destination.key[w], expected) << c.what << ", key word " << w;
            }
        }
    }

    TEST(Gost28147Test, InterleavedBlockRunsAgreeWithSingleBlocks)
    {
        SeededRandom random(2815);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 200; ++trial)
        {
            gost_key_schedule schedule = ScheduleForRandomKey(random);

            // The block count comes from Between(0, 13), so each trial compares a run of a
            // different length against per-block results.
            size_t count = random.Between(0, 13);
            Bytes data = random.Bytes(8 * count);
            Bytes single = data, singleDecrypted = data;
            for (size_t i = 0; i < count; ++i)
            {
                gost_encrypt_block(single.data() + 8 * i, single.data() + 8 * i, &schedule);
                gost_decrypt_block(singleDecrypted.data() + 8 * i, singleDecrypted.data() + 8 * i, &schedule);
            }

            // The multi-block calls are checked three ways (separate output, in-place encryption
            // and in-place decryption), each against the single-block loop above.
            Bytes apart(data.size()), inPlace = data, decrypted = data;
            gost_encrypt_blocks(data.data(), apart.data(), count, &schedule);
            gost_encrypt_blocks(inPlace.data(), inPlace.data(), count, &schedule);
            gost_decrypt_blocks(decrypted.data(), decrypted.data(), count, &schedule);

            ASSERT_EQ(ToHex(apart), ToHex(single)) << count << " blocks, trial " << trial;
            ASSERT_EQ(ToHex(inPlace), ToHex(single)) << count << " blocks in place, trial " << trial;
            ASSERT_EQ(ToHex(decrypted), ToHex(singleDecrypted)) << count << " blocks decrypted, trial " << trial;
        }
    }
}
