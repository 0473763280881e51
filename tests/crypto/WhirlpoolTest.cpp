#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "crypto/whirlpool/Whirlpool.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        struct KnownDigest { const char *Source; std::string Message; const char *Digest; };

        // ISO/IEC 10118-3 and the NESSIE test set.
        const KnownDigest StandardDigests[] = {
            { "ISO/IEC 10118-3, empty message", "", "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a73e83be698b288febcf88e3e03c4f0757ea8964e59b63d93708b138cc42a66eb3" },
            { "ISO/IEC 10118-3, \"a\"", "a", "8aca2602792aec6f11a67206531fb7d7f0dff59413145e6973c45001d0087b42d11bc645413aeff63a42391a39145a591a92200d560195e53b478584fdae231a" },
            { "ISO/IEC 10118-3, \"abc\"", "abc", "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5" },
            { "ISO/IEC 10118-3, \"message digest\"", "message digest", "378c84a4126e2dc6e56dcc7458377aac838d00032230f53ce1f5700c0ffb4d3b8421557659ef55c106b4b52ac5a4aaa692ed920052838f3362e86dbd37a8903e" },
            { "ISO/IEC 10118-3, a to z", "abcdefghijklmnopqrstuvwxyz", "f1d754662636ffe92c82ebb9212a484a8d38631ead4238f5442ee13b8054e41b08bf2a9251c30b6a0b8aae86177ab4a6f68f673e7207865d5d9819a3dba4eb3b" },
            { "ISO/IEC 10118-3, A to Z, a to z, 0 to 9", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "dc37e008cf9ee69bf11f00ed9aba26901dd7c28cdec066cc6af42e40f82f3a1e08eba26629129d8fb7cb57211b9281a65517cc879d7b962142c65f5a7af01467" },
            { "ISO/IEC 10118-3, 1234567890 eight times", "12345678901234567890123456789012345678901234567890123456789012345678901234567890", "466ef18babb0154d25b9d38a6414f5c08784372bccb204d6549c4afadb6014294d5bd8df2a6c44e538cd047b2681a51a2c60481e88c5a20b2c2a80cf3a9a083b" },
            { "NESSIE, 32 bytes: the closing bit pushes the length into a second block", "abcdbcdecdefdefgefghfghighijhijk", "2a987ea40f917061f5d6f0a0e4644f488a7a5a52deee656207c562f988e95c6916bdc8031bc5be1b7b947639fe050b56939baaa0adff9ae6745b7b181c3be3fd" },
        };

        const uint8_t *BytesOf(const std::string &text)
        {
            return reinterpret_cast<const uint8_t *>(text.data());
        }

        std::string Digest(const std::vector<std::pair<const uint8_t *, uint32_t>> &pieces, whirlpool_ctx &ctx)
        {
            whirlpool_init(&ctx);
            for (const auto &piece : pieces)
                whirlpool_add(piece.first, piece.second, &ctx);
            uint8_t digest[64];
            whirlpool_finalize(&ctx, digest);
            return ToHex(digest, sizeof(digest));
        }

        std::string Digest(const std::vector<std::pair<const uint8_t *, uint32_t>> &pieces)
        {
            whirlpool_ctx ctx;
            return Digest(pieces, ctx);
        }

        // The bits from..from+count-1 of a message as whirlpool_add takes a
        // bit string that is not whole bytes: in the last count bits of
        // (count + 7) / 8 bytes, so that the first byte holds only the low
        // count mod 8 bits.
        Bytes BitRange(const std::string &message, uint32_t from, uint32_t count)
        {
            Bytes bits((count + 7) / 8);
            const uint32_t offset = uint32_t(bits.size() * 8) - count;
            for (uint32_t i = 0; i < count; ++i)
            {
                const uint32_t source = from + i, target = offset + i;
                if ((static_cast<uint8_t>(message[source / 8]) >> (7 - source % 8)) & 1)
                    bits[target / 8] |= static_cast<uint8_t>(0x80 >> (target % 8));
            }
            return bits;
        }
    }

    TEST(Whirlpool, GivesTheStandardDigestsInOneCall)
    {
        for (const KnownDigest &known : StandardDigests)
            EXPECT_EQ(known.Digest, Digest({ { BytesOf(known.Message), uint32_t(known.Message.size() * 8) } })) << known.Source;
    }

    TEST(Whirlpool, GivesTheStandardDigestsWhenSplitBetweenAnyTwoBytes)
    {
        for (const KnownDigest &known : StandardDigests)
            for (size_t split = 0; split <= known.Message.size(); ++split)
            {
                const uint8_t *bytes = BytesOf(known.Message);
                EXPECT_EQ(known.Digest, Digest({ { bytes, uint32_t(split * 8) }, { bytes + split, uint32_t((known.Message.size() - split) * 8) } }))
                    << known.Source << ", split after byte " << split;
            }
    }

    TEST(Whirlpool, BitStringsSplitInsideBytesGiveTheSameDigest)
    {
        const KnownDigest &known = StandardDigests[6];
        const uint32_t total = uint32_t(known.Message.size() * 8);
        for (uint32_t first = 1; first < 40; ++first)
            for (uint32_t second : { 1u, 3u, 8u, 13u, 500u })
            {
                const Bytes a = BitRange(known.Message, 0, first);
                const Bytes b = BitRange(known.Message, first, second);
                const Bytes c = BitRange(known.Message, first + second, total - first - second);
                EXPECT_EQ(known.Digest, Digest({ { a.data(), first }, { b.data(), second }, { c.data(), total - first - second } }))
                    << "pieces of " << first << ", " << second << " and " << total - first - second << " bits";
            }
    }

    TEST(Whirlpool, FinalizeDoesNotResetTheLength)
    {
        whirlpool_ctx ctx;
        Digest({ { BytesOf("abc"), 24 } }, ctx);
        EXPECT_EQ(0x18, ctx.bit_length[31]);
        EXPECT_EQ(24, ctx.buffer_bits);
        EXPECT_EQ(32, ctx.buffer_pos);
    }

    // The random number generator adds to and finalises one record again and
    // again without initialising it. Finalisation leaves buffer_pos at 32
    // whatever buffer_bits holds; continuing from there used to index past
    // the end of buffer (on the bit-wise path, which counts bits, not bytes)
    // into the record's own counters and chaining value. Those writes stay
    // inside the record, where AddressSanitizer cannot see them; the
    // undefined-behaviour sanitizer's bounds check reports the index. In every
    // build the record then parts from a twin that carries on from its count.
    TEST(Whirlpool, RecordReusedAfterFinalizeCarriesOnFromItsCount)
    {
        SeededRandom random(0x77686972);
        SCOPED_TRACE(random.Description());

        // Whole bytes, and bit strings that end inside a byte.
        for (uint32_t poolBits : { 320u * 8, 320u * 8 - 3 })
            for (uint32_t firstBits : { 0u, 1u, 7u, 8u * 7, 8u * 31, 8u * 32, 8u * 33 + 5, 8u * 40, 8u * 63, 8u * 64, 8u * 100 })
            {
                SCOPED_TRACE("pool of " + std::to_string(poolBits) + " bits after a first message of " + std::to_string(firstBits) + " bits");
                auto ctx = std::make_unique<whirlpool_ctx>();
                auto twin = std::make_unique<whirlpool_ctx>();
                const Bytes first = random.Bytes(firstBits / 8 + 1);
                whirlpool_init(ctx.get());
                whirlpool_add(first.data(), firstBits, ctx.get());

                uint8_t previous[64] = {};
                for (int pass = 0; pass < 12; ++pass)
                {
                    SCOPED_TRACE("pass " + std::to_string(pass));
                    // The twin is the record as one that was never finalised
                    // holds the same bits: its position follows its count and
                    // nothing lies in the buffer past the count.
                    std::memcpy(twin.get(), ctx.get(), sizeof(whirlpool_ctx));
                    twin->buffer_pos = twin->buffer_bits / 8;
                    twin->buffer[twin->buffer_pos] &= static_cast<uint8_t>(0xFF00 >> (twin->buffer_bits % 8));

                    const Bytes pool = random.Bytes((poolBits + 7) / 8);
                    const int32_t heldBefore = ctx->buffer_bits;
                    whirlpool_add(pool.data(), poolBits, ctx.get());
                    whirlpool_add(pool.data(), poolBits, twin.get());
                    ASSERT_EQ(int32_t((heldBefore + poolBits) % 512), ctx->buffer_bits);
                    ASSERT_EQ(ctx->buffer_bits / 8, ctx->buffer_pos);

                    uint8_t digest[64], twinDigest[64];
                    whirlpool_finalize(ctx.get(), digest);
                    whirlpool_finalize(twin.get(), twinDigest);
                    ASSERT_EQ(ToHex(twinDigest, 64), ToHex(digest, 64));
                    ASSERT_NE(ToHex(previous, 64), ToHex(digest, 64));
                    std::memcpy(previous, digest, 64);
                }
            }
    }
}
