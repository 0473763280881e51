#include "tests/crypto/oracle/LibgcryptSetup.h"

#include <algorithm>

#include "crypto/common/Crc32.h"
#include "crypto/whirlpool/Whirlpool.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    class WhirlpoolOracle : public LibgcryptOracleTest {};

    // Random messages, each added in random pieces, against libgcrypt's
    // WHIRLPOOL. Lengths cover the block edges 31, 32, 63, 64 and several
    // blocks.
    TEST_F(WhirlpoolOracle, DigestsAgreeWithLibgcrypt)
    {
        SeededRandom random(0x57504f4f);
        SCOPED_TRACE(random.Description());

        for (int i = 0; i < 3000; ++i)
        {
            const size_t length = i < 300 ? size_t(i) : size_t(random.Between(0, 2000));
            const Bytes message = random.Bytes(length);

            whirlpool_ctx ctx;
            whirlpool_init(&ctx);
            for (size_t offset = 0; offset < length;)
            {
                const size_t piece = std::min<size_t>(length - offset, random.Between(0, 150));
                whirlpool_add(message.data() + offset, uint32_t(piece * 8), &ctx);
                offset += piece;
            }
            Bytes digest(64);
            whirlpool_finalize(&ctx, digest.data());

            ASSERT_EQ(ToHex(LibgcryptDigest(GCRY_MD_WHIRLPOOL, message)), ToHex(digest)) << length << "-byte message " << ToHex(message);
        }
    }

    // Whole blocks that arrive in one call are compressed where they lie,
    // many at a time. Long messages, each after a head of 0 to 64 bytes that
    // leaves the buffer partly filled, full or empty, and read from an odd
    // address.
    TEST_F(WhirlpoolOracle, RunsOfBlocksInOneCallAgreeWithLibgcrypt)
    {
        SeededRandom random(0x52554e53);
        SCOPED_TRACE(random.Description());

        for (int i = 0; i < 300; ++i)
        {
            const size_t length = size_t(random.Between(64, 20000));
            const size_t head = std::min<size_t>(length, random.Between(0, 64));
            const Bytes message = random.Bytes(length);
            Bytes unaligned(length + 1);
            std::copy(message.begin(), message.end(), unaligned.begin() + 1);

            whirlpool_ctx ctx;
            whirlpool_init(&ctx);
            whirlpool_add(unaligned.data() + 1, uint32_t(head * 8), &ctx);
            whirlpool_add(unaligned.data() + 1 + head, uint32_t((length - head) * 8), &ctx);
            Bytes digest(64);
            whirlpool_finalize(&ctx, digest.data());

            ASSERT_EQ(ToHex(LibgcryptDigest(GCRY_MD_WHIRLPOOL, message)), ToHex(digest)) << length << "-byte message after a " << head << "-byte head";
        }
    }

    class Crc32Oracle : public LibgcryptOracleTest {};

    TEST_F(Crc32Oracle, ChecksumsAgreeWithLibgcrypt)
    {
        SeededRandom random(0x43524333);
        SCOPED_TRACE(random.Description());

        for (int i = 0; i < 3000; ++i)
        {
            const Bytes message = random.Bytes(size_t(random.Between(0, 1500)));
            const uint32_t crc = crc32_compute(message.data(), int32_t(message.size()));

            // libgcrypt writes the CRC most significant byte first.
            const uint8_t bytes[4] = { uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc) };
            ASSERT_EQ(ToHex(LibgcryptDigest(GCRY_MD_CRC32, message)), ToHex(bytes, 4)) << ToHex(message);
        }
    }
}
