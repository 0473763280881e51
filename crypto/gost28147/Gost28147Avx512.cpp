#include "crypto/gost28147/Gost28147Vector.h"

#include <immintrin.h>

#include "crypto/gost28147/Gost28147Groups.h"
#include "crypto/wipe/VectorRegisterWipe.h"
#include "crypto/xts/XtsWhiteningAvx512.h"

// Built with AVX-512 F, BW, VBMI and VBMI2 enabled for this file only; called
// only where the processor reports them.

namespace Varnholde
{
    namespace
    {
        // Sixteen blocks per register, eight registers side by side: two XTS
        // data units, or 128 blocks of ECB.
        struct Avx512Lanes
        {
            typedef __m512i Vector;
            static constexpr size_t BlocksPerGroup = 16;
            static constexpr int MaxGroups = 8;

            // The eight substitution rows as two 64-byte tables for vpermb.
            // Byte p of a 32-bit word holds two groups: its low four bits
            // are substituted by row 7 - 2p, its high four bits by row
            // 6 - 2p. Entry 16p + v of the low table is row (7 - 2p) of v,
            // in the low four bits; of the high table row (6 - 2p) of v, in
            // the high four bits. A lookup's index is a group's value with p
            // in bits 4 and 5.
            struct Tables
            {
                __m512i Low;
                __m512i High;
            };

            // The sixteen entries of a row, brought back to 0 to 15 and
            // packed into bytes, shifted left by four for a high table.
            static __attribute__((always_inline)) __m128i RowBytes(const gost_key_schedule *schedule, int row, int shiftLeft)
            {
                const __m512i entries = _mm512_loadu_si512(schedule->sbox[row]);
                const __m512i values = _mm512_srli_epi32(entries, unsigned(28 - 4 * row));
                return _mm512_cvtepi32_epi8(_mm512_slli_epi32(values, unsigned(shiftLeft)));
            }

            static __attribute__((always_inline)) __m512i Table(__m128i p0, __m128i p1, __m128i p2, __m128i p3)
            {
                __m512i table = _mm512_castsi128_si512(p0);
                table = _mm512_inserti32x4(table, p1, 1);
                table = _mm512_inserti32x4(table, p2, 2);
                return _mm512_inserti32x4(table, p3, 3);
            }

            static __attribute__((always_inline)) Tables MakeTables(const gost_key_schedule *schedule)
            {
                return {
                    Table(RowBytes(schedule, 7, 0), RowBytes(schedule, 5, 0), RowBytes(schedule, 3, 0), RowBytes(schedule, 1, 0)),
                    Table(RowBytes(schedule, 6, 4), RowBytes(schedule, 4, 4), RowBytes(schedule, 2, 4), RowBytes(schedule, 0, 4)),
                };
            }

            static __attribute__((always_inline)) __m512i KeyWord(uint32_t word)
            {
                return _mm512_set1_epi32(int(word));
            }

            static __attribute__((always_inline)) __m512i Round(__m512i n, __m512i k, __m512i other, const Tables &tables)
            {
                const __m512i lowNibbles = _mm512_set1_epi32(0x0F0F0F0F);
                const __m512i bytePositions = _mm512_set1_epi32(0x30201000);
                const int andThenOr = 0xEA; // (a & b) | c

                const __m512i x = _mm512_add_epi32(n, k);
                const __m512i lowIndex = _mm512_ternarylogic_epi32(x, lowNibbles, bytePositions, andThenOr);
                const __m512i highIndex = _mm512_ternarylogic_epi32(_mm512_srli_epi32(x, 4), lowNibbles, bytePositions, andThenOr);
                const __m512i y = _mm512_or_si512(_mm512_permutexvar_epi8(lowIndex, tables.Low),
                    _mm512_permutexvar_epi8(highIndex, tables.High));
                return _mm512_xor_si512(_mm512_rol_epi32(y, 11), other);
            }

            // The dwords of blocks firstBlock to firstBlock + 7 of a group of
            // `blocks`: block b is dwords 2b and 2b + 1.
            static __attribute__((always_inline)) __mmask16 DwordMask(size_t blocks, size_t firstBlock)
            {
                if (blocks <= firstBlock)
                    return 0;
                const size_t dwords = 2 * (blocks - firstBlock);
                return dwords >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << dwords) - 1);
            }

            // Blocks 0-7 and 8-15 of a group, N1 and N2 side by side, into
            // halves and back; whitened as halves.
            template <class Whitening>
            static __attribute__((always_inline)) void Load(const uint8_t *in, size_t blocks, __m512i &n1, __m512i &n2, Whitening &whitening)
            {
                const __m512i first = _mm512_maskz_loadu_epi32(DwordMask(blocks, 0), in);
                const __m512i second = _mm512_maskz_loadu_epi32(DwordMask(blocks, 8), in + 64);
                n1 = _mm512_permutex2var_epi32(first, EvenDwords(), second);
                n2 = _mm512_permutex2var_epi32(first, OddDwords(), second);
                whitening.Apply(n1, n2);
            }

            template <class Whitening>
            static __attribute__((always_inline)) void Store(__m512i n1, __m512i n2, uint8_t *out, size_t blocks, Whitening &whitening)
            {
                const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
                const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
                whitening.Apply(n1, n2);
                _mm512_mask_storeu_epi32(out, DwordMask(blocks, 0), _mm512_permutex2var_epi32(n1, low, n2));
                _mm512_mask_storeu_epi32(out + 64, DwordMask(blocks, 8), _mm512_permutex2var_epi32(n1, high, n2));
            }

            static __attribute__((always_inline)) __m512i EvenDwords()
            {
                return _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            }

            static __attribute__((always_inline)) __m512i OddDwords()
            {
                return _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
            }

            // A group's sixteen values as halves: the low 32 bits of T x^j
            // beside N1, the high 32 bits beside N2. From group to group the
            // values are multiplied by x^16: the 16 bits shifted out at the
            // top, h, come back in as h (x^4 + x^3 + x + 1) = g ^ g << 3
            // with g = h ^ h << 1.
            struct XtsWhitening
            {
                explicit XtsWhitening(const uint8_t *tweak)
                {
                    const __m512i first = XtsWhiteningAvx512::FirstValues64(tweak);
                    const __m512i second = XtsWhiteningAvx512::TimesX8(first);
                    Low = _mm512_permutex2var_epi32(first, EvenDwords(), second);
                    High = _mm512_permutex2var_epi32(first, OddDwords(), second);
                }

                // A group's values, as a whitening of that group alone.
                struct GroupValues
                {
                    void Apply(__m512i &n1, __m512i &n2) const
                    {
                        n1 = _mm512_xor_si512(n1, Low);
                        n2 = _mm512_xor_si512(n2, High);
                    }

                    __m512i Low;
                    __m512i High;
                };

                // The next group's values; moves on by the group.
                GroupValues Next()
                {
                    const GroupValues values = { Low, High };
                    const __m512i shiftedOut = _mm512_srli_epi32(High, 16);
                    High = _mm512_shldi_epi32(High, Low, 16);
                    const __m512i g = _mm512_xor_si512(shiftedOut, _mm512_slli_epi32(shiftedOut, 1));
                    Low = _mm512_ternarylogic_epi32(_mm512_slli_epi32(Low, 16), g, _mm512_slli_epi32(g, 3), XtsWhiteningAvx512::XorOfThree);
                    return values;
                }

                void Apply(__m512i &n1, __m512i &n2)
                {
                    Next().Apply(n1, n2);
                }

                __m512i Low;
                __m512i High;
            };

            static void WipeRegisters()
            {
                crypto_wipe_avx512_registers();
            }
        };
    }

    void gost_encrypt_blocks_avx512(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        Gost28147Groups::TransformRunAndWipe<Avx512Lanes, true>(in, out, count, schedule);
    }

    void gost_decrypt_blocks_avx512(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        Gost28147Groups::TransformRunAndWipe<Avx512Lanes, false>(in, out, count, schedule);
    }

    void gost_xts_encrypt_units_avx512(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers)
    {
        Gost28147Groups::TransformXtsRunAndWipe<Avx512Lanes, true>(data, count, schedule, tweaks, unit_numbers);
    }

    void gost_xts_decrypt_units_avx512(uint8_t *data, size_t count, const gost_key_schedule *schedule, const uint8_t *tweaks,
        const uint8_t *unit_numbers)
    {
        Gost28147Groups::TransformXtsRunAndWipe<Avx512Lanes, false>(data, count, schedule, tweaks, unit_numbers);
    }
}
