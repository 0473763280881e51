/*
 * Tests the GOST R 34.11-2012 hash in several ways: known answers driven through StribogDigest,
 * equivalences showing how several updates map onto one, and direct reads of the context fields N,
 * Sigma, buffered, block_bits and h after chosen update and final sequences. The equivalence tests
 * rest on the system's update absorbing from the end of its data and holding the start. The reuse
 * test rests on final leaving the record as it was. The word-wise g and lps are also checked
 * against byte-wise reference versions on random inputs.
 */
#include <gtest/gtest.h>


#include "crypto/stribog/Stribog.h"
#include "crypto/stribog/StribogReference.h"
#include "tests/crypto/GostTestHelpers.h"
#include "tests/crypto/HashDigests.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        using namespace GostTest;

        // Builds a long hex message from one unit: ("61", 64) gives 128 digits, which is 64 bytes.
        std::string RepeatedHex(const std::string &hex, int count)
        {
            std::string result;
            for (int i = 0; i < count; ++i)
                result += hex;
            return result;
        }

        struct StribogKnownAnswer
        {
            const char *source;
            // An empty list means no update at all, while one empty string means a single update
            // of 0 bytes.
            std::vector<std::string> callsHex; // one update per entry
            const char *digestHex;
        };

        // Messages and digests as the standard prints them: most significant
        // byte first, which is the system's byte order.
        const char *const EmptyDigest =
            "8a1a1c4cbf909f8ecb81cd1b5c713abad26a4cac2a5fda3ce86e352855712f36"
            "a7f0be98eb6cf51553b507b73a87e97946aebc29859255049f86aa09a25d948e";

        // The two empty-message cases share one digest, so an update of 0 bytes on a fresh record
        // must change nothing.
        const StribogKnownAnswer KnownAnswers[] =
        {
            { "GOST R 34.11-2012 A.1 (RFC 6986 10.1), message M1, 63 bytes",
              { "323130393837363534333231303938373635343332313039383736353433323130393837363534333231303938373635343332313039383736353433323130" },
              "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00"
              "fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd5b9f54a1ad0541b" },
            { "GOST R 34.11-2012 A.2 (RFC 6986 10.2), message M2, 72 bytes in one update",
              { "fbe2e5f0eee3c820fbeafaebef20fffbf0e1e0f0f520e0ed20e8ece0ebe5f0f2f120fff0eeec20f120faf2fee5e2202ce8f6f3ede220e8e6eee1e8f0f2d1202ce8f0f2e5e220e5d1" },
              "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f03"
              "7613966de4ee00531ae60f3b5a47f8dae06915d5f2f194996fcabf2622e6881e" },
            { "standard digest of the empty message (init, final)", {}, EmptyDigest },
            { "standard digest of the empty message (init, update of 0 bytes, final)", { "" }, EmptyDigest },
            { "system's own digest of 64 bytes 'a' in one update (absorbed unpadded by final)",
              { RepeatedHex("61", 64) },
              "30f0e8ad8e509920abedefcdbc7180aa899a5f86a3b1e21f1090e13488e05a2f"
              "2bf7759f8cb184a43d382b914f0096a190216827a518f5f8bb1009d6cbef3081" },
        };
    }

    TEST(StribogTest, KnownAnswers)
    {
        for (const StribogKnownAnswer &answer : KnownAnswers)
        {
            std::vector<Bytes> calls;
            for (const std::string &hex : answer.callsHex)
                calls.push_back(FromHex(hex));
            // ToHex writes lowercase, so each digestHex must be lowercase too for the strings to
            // match.
            EXPECT_EQ(ToHex(StribogDigest(calls)), answer.digestHex) << answer.source;
        }
    }

    // Each case names two ways of feeding the same function that must agree,
    // because updates absorb from the end of the data and hold its start.
    TEST(StribogTest, SeveralUpdatesEqualOneUpdateInTheStatedOrder)
    {
        // SCOPED_TRACE attaches random.Description() to every failure below, so a failing run can
        // be told apart.
        SeededRandom random(20120101);
        SCOPED_TRACE(random.Description());
        Bytes a64 = random.Bytes(64);
        Bytes b30 = random.Bytes(30);
        Bytes a10 = random.Bytes(10);
        Bytes b100 = random.Bytes(100);
        Bytes b20 = random.Bytes(20);

        struct Case
        {
            const char *what;
            std::vector<Bytes> calls;
            Bytes equivalent;
        };
        // In the second case, 46 is 10 + 100 − 64: the bytes left over once one 64-byte block is
        // taken from the 110 in all.
        const Case cases[] =
        {
            { "64 bytes A, then 30 bytes B: one update over B then A", { a64, b30 }, Concatenated(b30, a64) },
            { "10 bytes A, then 100 bytes B: B's first 46 bytes, A, B's last 54 bytes", { a10, b100 },
              Concatenated(Concatenated(Slice(b100, 0, 46), a10), Slice(b100, 46, 100)) },
            { "10 bytes, then 20 bytes: a plain append", { a10, b20 }, Concatenated(a10, b20) },
        };
        for (const Case &c : cases)
            EXPECT_EQ(ToHex(StribogDigest(c.calls)), ToHex(StribogDigest(c.equivalent))) << c.what;
    }

    TEST(StribogTest, BlockMultipleCallsEqualOneUpdateInReverseCallOrder)
    {
        SeededRandom random(34112012);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 200; ++trial)
        {
            std::vector<Bytes> calls;
            int leading = int(random.Between(0, 3));
            // Leading calls are whole multiples of 64 bytes, possibly empty, so only the last call
            // can leave a partial block.
            for (int i = 0; i < leading; ++i)
                calls.push_back(random.Bytes(64 * (random.Between(0, 3))));
            // Adding one keeps the last call non-empty.
            calls.push_back(random.Bytes(1 + random.Between(0, 199)));

            Bytes reversedOrder;
            // Each earlier call is appended after the later ones, so the last call comes first.
            for (auto call = calls.rbegin(); call != calls.rend(); ++call)
                reversedOrder = Concatenated(reversedOrder, *call);

            // ASSERT stops at the first failing trial, so one fault does not produce 200 reports.
            ASSERT_EQ(ToHex(StribogDigest(calls)), ToHex(StribogDigest(reversedOrder)))
                << "trial " << trial;
        }
    }

    TEST(StribogTest, CounterWrapsAfterTwoMebibytes)
    {
        // 2^21 bytes absorbed, one more held: N is 2^24 bits modulo 2^24.
        Bytes message((1u << 21) + 1, 0x5a);
        stribog_ctx ctx;
        stribog_init(&ctx);
        stribog_update(&ctx, message.data(), uint32_t(message.size()));
        EXPECT_EQ(ToHex(ctx.N, 64), std::string(128, '0'));
        // The one extra byte is the held start of the data and is not counted in N.
        EXPECT_EQ(ctx.buffered, 1);
    }

    TEST(StribogTest, ChecksumCarryComesFromTheTwoBytesAlone)
    {
        // After init, 65 bytes absorb their last 64 into Sigma unchanged and
        // hold the first; 64 more bytes complete the held byte with their
        // last 63 and absorb that block.
        Bytes first(65, 0);
        first[64] = 0xff;  // Sigma byte 63
        first[63] = 0x80;  // Sigma byte 62
        Bytes second(64, 0);
        second[63] = 0x01; // 0xff + 0x01: byte 63 becomes 0, carry 1
        second[62] = 0x7f; // 0x80 + 0x7f = 0xff, plus the carry: 0, and no carry on

        stribog_ctx ctx;
        stribog_init(&ctx);
        stribog_update(&ctx, first.data(), uint32_t(first.size()));
        stribog_update(&ctx, second.data(), uint32_t(second.size()));

        EXPECT_EQ(ctx.Sigma[63], 0x00);
        EXPECT_EQ(ctx.Sigma[62], 0x00);
        EXPECT_EQ(ctx.Sigma[61], 0x00) << "a carry reached byte 61";
    }

    TEST(StribogTest, FinalLeavesLastPartBitCountInBlockBits)
    {
        struct Case
        {
            uint32_t length;
            uint8_t byte62;
            uint8_t byte63;
        };
        // Bytes 62 and 63 of block_bits hold the last part's bit count big-endian. Five bytes give
        // 40 bits, 0x0028, and 63 give 504, 0x01f8. Sixty-four are held whole, 512, 0x0200, and
        // 100 absorb 64 and hold 36, giving 288, 0x0120.
        const Case cases[] = { { 0, 0x00, 0x00 }, { 5, 0x00, 0x28 }, { 63, 0x01, 0xf8 }, { 64, 0x02, 0x00 }, { 100, 0x01, 0x20 } };
        for (const Case &c : cases)
        {
            Bytes message(c.length, 0x33);
            stribog_ctx ctx;
            stribog_init(&ctx);
            stribog_update(&ctx, message.data(), c.length);
            Bytes digest(64);
            stribog_final(&ctx, digest.data());
            EXPECT_EQ(ctx.block_bits[62], c.byte62) << "length " << c.length;
            EXPECT_EQ(ctx.block_bits[63], c.byte63) << "length " << c.length;
            // Final also leaves the digest in ctx.h, so the output must equal it.
            EXPECT_EQ(ToHex(digest.data(), 64), ToHex(ctx.h, 64));
        }
    }

    // The random number generator updates and finalises one record again and
    // again: final resets nothing, and the blocks absorbed afterwards add the
    // last part's bit count to N, not 512.
    TEST(StribogTest, LaterUpdateContinuesFromTheFinalisedRecord)
    {
        SeededRandom random(2012);
        SCOPED_TRACE(random.Description());
        Bytes first = random.Bytes(100), second = random.Bytes(28);

        stribog_ctx ctx;
        stribog_init(&ctx);
        stribog_update(&ctx, first.data(), uint32_t(first.size())); // absorbs the last 64, holds 36
        // A copy taken before final, to show that final leaves the held bytes as they were.
        stribog_ctx before = ctx;

        Bytes digest(64);
        stribog_final(&ctx, digest.data());
        EXPECT_EQ(ctx.buffered, 36);
        EXPECT_EQ(ToHex(ctx.buffer, 64), ToHex(before.buffer, 64));
        // 0x320 is 800: the 512 bits absorbed by the update plus the 288 bits of the 36 held bytes
        // counted by final.
        EXPECT_EQ(ToHex(ctx.N, 64), std::string(124, '0') + "0320") << "512 + 288 bits";

        // 28 bytes complete the held 36 and absorb them with N growing by 288.
        stribog_update(&ctx, second.data(), uint32_t(second.size()));
        EXPECT_EQ(ctx.buffered, 0);
        // 0x440 is 1088, that is 800 + 288 and not 800 + 512.
        EXPECT_EQ(ToHex(ctx.N, 64), std::string(124, '0') + "0440") << "288 more bits";
    }

    TEST(StribogTest, EmptyUpdateAbsorbsAFullHeldBlockAtOnce)
    {
        Bytes message(64, 0x61);
        stribog_ctx ctx;
        stribog_init(&ctx);
        // Sixty-four bytes on a fresh record are held whole rather than absorbed, as buffered
        // shows.
        stribog_update(&ctx, message.data(), 64);
        EXPECT_EQ(ctx.buffered, 64);
        stribog_update(&ctx, nullptr, 0);
        EXPECT_EQ(ctx.buffered, 0);
        // N[62] at 0x02 is 512 bits counted, reading bytes 62 and 63 of N big-endian.
        EXPECT_EQ(ctx.N[62], 0x02);
    }

    TEST(StribogTest, WordWiseCompressionAgreesWithTheByteWiseReference)
    {
        SeededRandom random(512);
        SCOPED_TRACE(random.Description());
        for (int trial = 0; trial < 1000; ++trial)
        {
            Bytes n = random.Bytes(64), m = random.Bytes(64), h = random.Bytes(64), block = random.Bytes(64);
            // Copies so that both versions transform the same h and block in place.
            Bytes hReference = h, blockReference = block;

            stribog_g(n.data(), h.data(), m.data());
            stribog_g_reference(n.data(), hReference.data(), m.data());
            ASSERT_EQ(ToHex(h), ToHex(hReference)) << "trial " << trial;

            stribog_lps(block.data());
            stribog_lps_reference(blockReference.data());
            ASSERT_EQ(ToHex(block), ToHex(blockReference)) << "trial " << trial;
        }
    }
}
