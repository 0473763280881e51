/*
 * Holds the eight 4-bit substitution rows of the GOST round, a 32-byte constant, and a table
 * derived from the rows that does a round's substitution and rotation one byte at a time.
 */
#include "crypto/GostHash.h"

namespace Varnholde
{
    // Defined constexpr so that the round table below can be derived from it.
    constexpr uint8_t gosthash_sbox[8][16] =
    {
        {  1,  3, 10,  9,  5, 11,  4, 15,  8,  6,  7, 14, 13,  0,  2, 12 },
        { 13, 14,  4,  1,  7,  0,  5, 10,  3, 12,  8, 15,  6,  2,  9, 11 },
        {  7,  6,  2,  4, 13,  9, 15,  0, 10,  1,  5, 11,  8, 14, 12,  3 },
        {  7,  6,  4, 11,  9, 12,  2, 10,  1,  8,  0, 14, 15, 13,  3,  5 },
        {  4, 10,  7, 12,  0, 15,  2,  8, 14,  1,  6,  5, 13, 11,  9,  3 },
        {  7, 15, 12, 14,  9,  4,  1,  0,  3, 11,  5,  2,  6, 10,  8, 13 },
        {  5, 15,  4,  0,  2, 13, 11,  9,  1,  7,  6,  3, 12, 14, 10,  8 },
        { 10,  4,  5,  6,  8,  1,  3,  7, 13, 12, 14,  0,  9,  2, 11, 15 },
    };

    const uint8_t gosthash_c3[32] =
    {
        0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00,
        0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff,
    };

    namespace
    {
        constexpr std::array<std::array<uint32_t, 256>, 4> BuildRoundTable()
        {
            std::array<std::array<uint32_t, 256>, 4> table {};
            // Table j covers byte j of the word. The substituted bits of different bytes are
            // disjoint, so the rotation spreads over them, and a round's y rotated by 11 is the
            // XOR of the four entries.
            for (int j = 0; j < 4; ++j)
            {
                // Row r substitutes bits 28 - 4r to 31 - 4r of the word.
                int lowRow = 7 - 2 * j;
                int highRow = 6 - 2 * j;
                for (int b = 0; b < 256; ++b)
                {
                    // Example: j = 0 and b = 0x21 give row 7 entry 1 = 4 and row 6 entry 2 = 4, so
                    // 0x44, which is stored rotated as 0x22000.
                    uint32_t substituted = (uint32_t(gosthash_sbox[lowRow][b & 15])
                        | uint32_t(gosthash_sbox[highRow][b >> 4]) << 4) << (8 * j);
                    table[j][b] = substituted << 11 | substituted >> 21;
                }
            }
            return table;
        }
    }

    const std::array<std::array<uint32_t, 256>, 4> gosthash_round_table = BuildRoundTable();
}
