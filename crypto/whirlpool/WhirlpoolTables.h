/*
 * Builds Whirlpool's S-box, eight circulant lookup tables and round constants at compile time, and
 * checks known entries with static_assert. The S-box feeds both other builders, so Sbox must be
 * defined before Circulant and Constants. whirlpool_c and whirlpool_rc are references into those
 * constexpr objects.
 */
#ifndef VARNHOLDE_CRYPTO_WHIRLPOOLTABLES_H
#define VARNHOLDE_CRYPTO_WHIRLPOOLTABLES_H

#include <cstdint>

// Constant tables of Whirlpool, evaluated by the compiler from the
// standard's definitions: the S-box from its 4-bit mini-boxes E, E^-1 and R,
// the circulant rows from the S-box, the round constants from consecutive
// S-box entries.

namespace Varnholde
{
    namespace WhirlpoolTableBuilder
    {
        struct SubstitutionBox { uint8_t Entries[256]; };
        struct CirculantTables { uint64_t Entries[8][256]; };
        struct RoundConstants { uint64_t Entries[11]; };

        constexpr SubstitutionBox BuildSubstitutionBox()
        {
            constexpr uint8_t e[16] = { 0x1, 0xB, 0x9, 0xC, 0xD, 0x6, 0xF, 0x3, 0xE, 0x8, 0x7, 0x4, 0xA, 0x2, 0x5, 0x0 };
            constexpr uint8_t r[16] = { 0x7, 0xC, 0xB, 0xD, 0xE, 0x4, 0x9, 0xF, 0x6, 0x3, 0x8, 0xA, 0x2, 0x5, 0x1, 0x0 };
            // Filled by inverting the permutation e; e[0] = 1 gives eInverse[1] = 0.
            uint8_t eInverse[16] = {};
            for (int i = 0; i < 16; ++i)
                eInverse[e[i]] = static_cast<uint8_t>(i);

            SubstitutionBox box {};
            for (int u = 0; u < 256; ++u)
            {
                // The high nibble goes through E and the low one through E^-1. Their XOR goes
                // through R, and R's output is XORed back into each side before the final E and
                // E^-1.
                const int left = e[u >> 4];
                const int right = eInverse[u & 15];
                const int mixed = r[left ^ right];
                box.Entries[u] = static_cast<uint8_t>(e[left ^ mixed] << 4 | eInverse[right ^ mixed]);
            }
            return box;
        }

        // Product in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1.
        constexpr uint64_t Multiply(unsigned a, unsigned b)
        {
            unsigned product = 0;
            for (; b != 0; b >>= 1)
            {
                if (b & 1)
                    product ^= a;
                a <<= 1;
                // Reduction after each doubling: when a reaches bit 8, XOR with 0x11D clears that
                // bit and folds in the low terms. For example, Multiply(0x80, 2) turns a = 0x100
                // into 0x1D, which becomes the product.
                if (a & 0x100)
                    a ^= 0x11D;
            }
            return product;
        }

        constexpr CirculantTables BuildCirculantTables(const SubstitutionBox &sbox)
        {
            constexpr unsigned row[8] = { 1, 1, 4, 1, 8, 5, 2, 9 };
            CirculantTables tables {};
            for (int x = 0; x < 256; ++x)
            {
                uint64_t value = 0;
                for (int i = 0; i < 8; ++i)
                    value = value << 8 | Multiply(sbox.Entries[x], row[i]);
                tables.Entries[0][x] = value;
                for (int t = 1; t < 8; ++t)
                    tables.Entries[t][x] = value >> (8 * t) | value << (64 - 8 * t);
            }
            return tables;
        }

        constexpr RoundConstants BuildRoundConstants(const SubstitutionBox &sbox)
        {
            RoundConstants constants {};
            // Round r packs S-box entries 8(r - 1) to 8r - 1, the first in the top byte; round 1
            // uses entries 0 to 7, and Entries[0] stays zero.
            for (int round = 1; round <= 10; ++round)
                for (int i = 0; i < 8; ++i)
                    constants.Entries[round] = constants.Entries[round] << 8 | sbox.Entries[8 * (round - 1) + i];
            return constants;
        }

        inline constexpr SubstitutionBox Sbox = BuildSubstitutionBox();
        inline constexpr CirculantTables Circulant = BuildCirculantTables(Sbox);
        inline constexpr RoundConstants Constants = BuildRoundConstants(Sbox);
    }

    // Ct[x] is C0[x] rotated right by 8t bits; C0[x] holds S[x] times 1, 1, 4,
    // 1, 8, 5, 2, 9 in GF(2^8), most significant byte first.
    inline constexpr const uint64_t (&whirlpool_c)[8][256] = WhirlpoolTableBuilder::Circulant.Entries;

    // Round constants; rc[0] is unused.
    inline constexpr const uint64_t (&whirlpool_rc)[11] = WhirlpoolTableBuilder::Constants.Entries;

    // These compare built values with the standard's, so a wrong mini-box, multiplier row or
    // reduction polynomial stops compilation.
    static_assert(whirlpool_rc[1] == 0x1823C6E887B8014FULL, "first round constant of the standard");
    static_assert(whirlpool_c[0][0] == 0x18186018C07830D8ULL, "first entry of the standard's C0");
    static_assert(whirlpool_c[1][0] == 0xD818186018C07830ULL, "first entry of the standard's C1");
}

#endif
