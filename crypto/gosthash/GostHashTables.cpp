/*
 * Defines the hash's substitution boxes, the constant C3 and a round table derived from the boxes
 * at compile time.
 */
#include "crypto/gosthash/GostHash.h"

#include "crypto/gost28147/CryptoProSbox.h"

namespace Varnholde
{
    // Defined constexpr so that the round table below can be derived from it.
    constexpr uint8_t gosthash_sbox[8][16] = VARNHOLDE_CRYPTOPRO_SBOX;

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
            for (int j = 0; j < 4; ++j)
            {
                // Row r substitutes bits 28 - 4r to 31 - 4r of the word.
                int lowRow = 7 - 2 * j;
                // Byte j spans the nibbles of rows 7 - 2j and 6 - 2j: j = 0 uses rows 7 and 6, j =
                // 3 uses rows 1 and 0.
                int highRow = 6 - 2 * j;
                for (int b = 0; b < 256; ++b)
                {
                    // Moving the byte to bits 8j before rotating lets the round XOR the four
                    // entries into one rotated word.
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
