/*
 * Checks the CRC-32 routine against fixed known answers and rebuilds every entry of its lookup
 * table bit by bit, since keyfile mixing reads the table directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/common/Crc32.h"

namespace Varnholde
{
    TEST(Crc32, GivesTheKnownChecksums)
    {
        struct KnownAnswer { const char *Source; std::string Data; uint32_t Crc; };
        const KnownAnswer answers[] = {
            { "CRC catalogue check value of CRC-32/ISO-HDLC", "123456789", 0xCBF43926U },
            { "\"abc\"", "abc", 0x352441C2U },
            { "a single zero byte", std::string(1, '\0'), 0xD202EF8DU },
            { "empty buffer", "", 0 },
        };
        // The empty buffer expects 0 and the single zero byte a nonzero value, so both a zero
        // length and a zero byte are covered.
        for (const KnownAnswer &answer : answers)
            EXPECT_EQ(answer.Crc, crc32_compute(reinterpret_cast<const uint8_t *>(answer.Data.data()), int32_t(answer.Data.size()))) << answer.Source;
    }

    TEST(Crc32, TableEntriesAreEightReflectedSteps)
    {
        // Keyfile mixing indexes the table directly, so its content is part of
        // the volume format.
        for (uint32_t n = 0; n < 256; ++n)
        {
            // Entry n is n shifted right eight times, with the reflected polynomial XORed in
            // whenever the bit shifted out is 1.
            uint32_t value = n;
            for (int step = 0; step < 8; ++step)
                value = (value & 1) ? (value >> 1) ^ 0xEDB88320U : value >> 1;
            ASSERT_EQ(value, crc32_table[n]) << "entry " << n;
        }
    }
}
