/*
 * Checks the GOST R 34.11-94 hash as this system computes it: its own digests, and the published
 * CryptoPro digests, which StandardGostHash must reproduce and GostHashDigest must not. It also
 * requires the same digest for any split of the message, a gosthash_final that leaves the context
 * reusable, and the in-place behaviour of transformation A. Finally, the cipher, step and round
 * must agree with their reference versions.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "crypto/gost28147/Gost28147.h"
#include "crypto/gosthash/GostHash.h"
#include "crypto/gosthash/GostHashReference.h"
#include "tests/crypto/GostTestHelpers.h"
#include "tests/crypto/HashDigests.h"
#include "tests/support/SeededRandom.h"
#include "tests/crypto/StandardGostHash.h"

namespace Varnholde
{
    namespace
    {
        using namespace GostTest;

        // Copies the characters byte for byte, with no terminator.
        Bytes Text(const std::string &text)
        {
            return Bytes(text.begin(), text.end());
        }

        struct GostHashKnownAnswer
        {
            const char *source;
            const char *message;
            const char *digestHex; // least significant byte first
        };

        // Digests of this system's own hash; they differ from the published ones because of how
        // its A transform works in place, as the second test requires.
        const GostHashKnownAnswer SystemDigests[] =
        {
            { "system's own digest of the empty message", "",
              "b8ba982f05ff867e7b6baf84d90b2c4a03b29884182870b72c8aac3441422cbd" },
            { "system's own digest of \"abc\"", "abc",
              "441367230564406f6c388357b314f953aaf1aa7f4e400a7ee2ce6761026bb32d" },
        };

        // GOST R 34.11-94 with the CryptoPro parameter set, as widely
        // published (e.g. the digest list of Wikipedia's GOST hash article).
        const GostHashKnownAnswer StandardCryptoProDigests[] =
        {
            { "published CryptoPro digest of the empty message", "",
              "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0" },
            { "published CryptoPro digest of \"a\"", "a",
              "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011" },
            { "published CryptoPro digest of \"abc\"", "abc",
              "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c" },
            { "published CryptoPro digest of \"message digest\"", "message digest",
              "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0" },
            { "published CryptoPro digest of the 32-byte example", "This is message, length=32 bytes",
              "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb" },
            { "published CryptoPro digest of the 50-byte example", "Suppose the original message has length = 50 bytes",
              "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011" },
        };
    }

    // Only the system's own digests are checked here; the published ones are used in the next
    // test.
    TEST(GostHashTest, KnownAnswers)
    {
        for (const GostHashKnownAnswer &answer : SystemDigests)
            EXPECT_EQ(ToHex(GostHashDigest(Text(answer.message))), answer.digestHex) << answer.source;
    }

    TEST(GostHashTest, StandardKeyGenerationGivesPublishedCryptoProDigests)
    {
        for (const GostHashKnownAnswer &answer : StandardCryptoProDigests)
        {
            EXPECT_EQ(ToHex(StandardGostHash(Text(answer.message))), answer.digestHex) << answer.source;
            // Requiring a mismatch on every published message pins the system's in-place A: a hash
            // that matched the standard would fail here.
            EXPECT_NE(ToHex(GostHashDigest(Text(answer.message))), answer.digestHex)
                << answer.source << ": the in-place A must change the digest";
        }
    }

    TEST(GostHashTest, SplittingTheMessageAnywhereGivesTheSameDigest)
    {
        SeededRandom random(341194);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 200; ++trial)
        {
            Bytes message = random.Bytes(random.Between(0, 149));
            std::vector<Bytes> pieces;
            // Cuts the message at random points; a drawn length of 0 pushes an empty piece, so
            // empty updates are mixed in too.
            for (size_t begin = 0; begin < message.size();)
            {
                size_t end = std::min(message.size(), begin + random.Between(0, 39));
                pieces.push_back(Slice(message, begin, end));
                begin = end;
            }
            ASSERT_EQ(ToHex(GostHashDigest(pieces)), ToHex(GostHashDigest(message)))
                << "trial " << trial;
        }

        // Pieces of 10, 10 and 20 bytes: none fills a 32-byte block alone, and the last one
        // crosses the block boundary at byte 32 while 20 bytes are pending.
        Bytes forty = random.Bytes(40);
        EXPECT_EQ(ToHex(GostHashDigest({ Slice(forty, 0, 10), Slice(forty, 10, 20), Slice(forty, 20, 40) })),
                  ToHex(GostHashDigest(forty)))
            << "10, 10 and 20 bytes";
    }

    TEST(GostHashTest, FinalLeavesTheRecordToContinueTheMessage)
    {
        // 33 bytes is one full block plus one pending byte, so final has a partial block to
        // handle.
        Bytes first = Text("The first part, 33 bytes of text!");
        Bytes second = Text(" and more");

        gosthash_ctx ctx;
        gosthash_init(&ctx);
        gosthash_update(first.data(), uint32_t(first.size()), &ctx);
        // Snapshot compared after two finals: the context must stay byte-identical so that update
        // can continue the same message.
        gosthash_ctx before = ctx;

        Bytes once(32), twice(32), whole(32);
        gosthash_final(&ctx, once.data());
        gosthash_final(&ctx, twice.data());
        EXPECT_EQ(ToHex(once), ToHex(twice));
        EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);
        EXPECT_EQ(ToHex(once), ToHex(GostHashDigest(first)));

        gosthash_update(second.data(), uint32_t(second.size()), &ctx);
        gosthash_final(&ctx, whole.data());
        EXPECT_EQ(ToHex(whole), ToHex(GostHashDigest(Concatenated(first, second))));
    }

    TEST(GostHashTest, ExactlyOneBlockIsAbsorbedByUpdate)
    {
        // Exactly 32 bytes of 0x20: the block must be processed at once, leaving no partial count,
        // and Sigma must then equal the block.
        Bytes block(32, 0x20);
        gosthash_ctx ctx;
        gosthash_init(&ctx);
        gosthash_update(block.data(), 32, &ctx);
        EXPECT_EQ(ctx.byte_count, 32u);
        EXPECT_EQ(ctx.partial_count, 0u);
        EXPECT_EQ(ToHex(ctx.Sigma, 32), ToHex(block));
    }

    TEST(GostHashTest, TransformationAInPlaceReadsTheShiftedBlock)
    {
        // x1 = bytes 0..7 holds 0x01.., x2 0x02.., x3 0x04.., x4 0x08..
        Bytes x(32);
        // Byte i holds bit i / 8 for its word and i % 8 in the high nibble, so byte 9 is 0x12:
        // each byte shows which word and position it came from.
        for (int i = 0; i < 32; ++i)
            x[i] = uint8_t((1 << (i / 8)) | (i % 8) << 4);

        auto part = [&](int word) { return Slice(x, 8 * (word - 1), 8 * word); };
        auto xored = [&](int a, int b) {
            Bytes r = part(a);
            for (int i = 0; i < 8; ++i)
                r[i] ^= part(b)[i];
            return r;
        };

        // Words are stored least significant first, so A(X) appears as x2, x3, x4, x1 ^ x2.
        Bytes separate(32);
        gosthash_a(x.data(), separate.data());
        EXPECT_EQ(ToHex(separate), ToHex(Concatenated(Concatenated(part(2), part(3)), Concatenated(part(4), xored(1, 2)))))
            << "A(X) = (x1 ^ x2) || x4 || x3 || x2";

        Bytes inPlace = x;
        // In place, the fourth word comes out as x2 ^ x3: the XOR reads the first two words after
        // they already hold x2 and x3.
        gosthash_a(inPlace.data(), inPlace.data());
        EXPECT_EQ(ToHex(inPlace), ToHex(Concatenated(Concatenated(part(2), part(3)), Concatenated(part(4), xored(2, 3)))))
            << "A*(X) = (x2 ^ x3) || x4 || x3 || x2";
    }

    TEST(GostHashTest, CipherIsGost28147WithTheCryptoProTable)
    {
        // No published ECB vectors exist for this table; these were computed
        // with libgcrypt's GOST28147 set to 1.2.643.2.2.30.1.
        struct Vector
        {
            const char *key;
            const char *plaintext;
            const char *ciphertext;
        };
        // The second and third rows are the two blocks of the 16-byte libgcrypt vector in the
        // cipher test, encrypted one at a time.
        const Vector vectors[] =
        {
            { "546d203368656c326973652073736e62206167796967747473656865202c3d73", "0000000000000000", "2b67c5c42aacbf09" },
            { "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607", "10aa1be3d8705fe1" },
            { "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "08090a0b0c0d0e0f", "d000edc1ddc82e59" },
            { "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000", "8d99785f93603fd9" },
        };
        for (const Vector &v : vectors)
        {
            Bytes key = FromHex(v.key), in = FromHex(v.plaintext), out(8);
            gosthash_encrypt(in.data(), out.data(), key.data());
            EXPECT_EQ(ToHex(out), v.ciphertext) << "key " << v.key;
        }

        // The hash's table must equal the cipher's unshifted default table entry for entry.
        for (int row = 0; row < 8; ++row)
        {
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(uint32_t(gosthash_sbox[row][i]), gost_default_sbox[row][i]) << "row " << row << ", entry " << i;
        }
    }

    TEST(GostHashTest, TableDrivenStepAgreesWithTheReference)
    {
        SeededRandom random(9401);
        SCOPED_TRACE(random.Description());
        // Each trial checks the table-driven step, the encryption and a single round against their
        // reference forms on the same random inputs.
        for (int trial = 0; trial < 1000; ++trial)
        {
            Bytes h = random.Bytes(32), m = random.Bytes(32), block = random.Bytes(8), key = random.Bytes(32);
            Bytes hReference = h;
            gosthash_step(h.data(), m.data());
            gosthash_step_reference(hReference.data(), m.data());
            ASSERT_EQ(ToHex(h), ToHex(hReference)) << "trial " << trial;

            Bytes out(8), outReference(8);
            gosthash_encrypt(block.data(), out.data(), key.data());
            gosthash_encrypt_reference(block.data(), outReference.data(), key.data());
            ASSERT_EQ(ToHex(out), ToHex(outReference)) << "trial " << trial;

            // Round inputs span the whole 32-bit range.
            uint32_t a = uint32_t(random.Between(0, 0xffffffff)), k = uint32_t(random.Between(0, 0xffffffff));
            uint32_t c = uint32_t(random.Between(0, 0xffffffff));
            ASSERT_EQ(gosthash_round(a, k, c), gosthash_round_reference(a, k, c)) << "trial " << trial;
        }
    }
}
