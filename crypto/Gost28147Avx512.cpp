#include "crypto/Gost28147Avx512.h"

#include <immintrin.h>

#include "crypto/CryptoWipe.h"
#include "crypto/VectorRegisterWipe.h"

// Built with AVX-512 F, BW and VBMI enabled for this file only; called only
// where the processor reports them.

namespace Varnholde
{
    namespace
    {
        // Sixteen blocks side by side: their N1 halves in the 32-bit lanes of
        // one register, their N2 halves in another.
        struct Halves
        {
            __m512i N1;
            __m512i N2;
        };

        // The eight substitution rows as two 64-byte tables for vpermb. Byte
        // p of a 32-bit word holds two groups: its low four bits are
        // substituted by row 7 - 2p, its high four bits by row 6 - 2p. Entry
        // 16p + v of the low table is row (7 - 2p) of v, in the low four bits;
        // of the high table row (6 - 2p) of v, in the high four bits. The
        // index of a lookup is a group's value with p in bits 4 and 5.
        struct SubstitutionTables
        {
            __m512i Low;
            __m512i High;
        };

        // The sixteen entries of a row, brought back to 0 to 15 and packed
        // into bytes, shifted left by four for a high table.
        inline __attribute__((always_inline)) __m128i RowBytes(const gost_key_schedule *schedule, int row, int shiftLeft)
        {
            const __m512i entries = _mm512_loadu_si512(schedule->sbox[row]);
            const __m512i values = _mm512_srli_epi32(entries, unsigned(28 - 4 * row));
            return _mm512_cvtepi32_epi8(_mm512_slli_epi32(values, unsigned(shiftLeft)));
        }

        inline __attribute__((always_inline)) __m512i Table(__m128i p0, __m128i p1, __m128i p2, __m128i p3)
        {
            __m512i table = _mm512_castsi128_si512(p0);
            table = _mm512_inserti32x4(table, p1, 1);
            table = _mm512_inserti32x4(table, p2, 2);
            return _mm512_inserti32x4(table, p3, 3);
        }

        inline __attribute__((always_inline)) SubstitutionTables MakeTables(const gost_key_schedule *schedule)
        {
            return {
                Table(RowBytes(schedule, 7, 0), RowBytes(schedule, 5, 0), RowBytes(schedule, 3, 0), RowBytes(schedule, 1, 0)),
                Table(RowBytes(schedule, 6, 4), RowBytes(schedule, 4, 4), RowBytes(schedule, 2, 4), RowBytes(schedule, 0, 4)),
            };
        }

        // other XOR (S(n + k) rotated left by 11), for sixteen blocks.
        inline __attribute__((always_inline)) __m512i Round(__m512i n, __m512i k, __m512i other, const SubstitutionTables &tables)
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

        // Dword masks of the two registers that hold `blocks` (at most 16)
        // blocks: block b is dwords 2b and 2b + 1.
        inline __attribute__((always_inline)) __mmask16 DwordMask(size_t blocks, size_t firstBlock)
        {
            if (blocks <= firstBlock)
                return 0;
            const size_t dwords = 2 * (blocks - firstBlock);
            return dwords >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << dwords) - 1);
        }

        // Blocks 0-7 and 8-15 of a group, N1 and N2 side by side, into
        // halves and back.
        inline __attribute__((always_inline)) Halves Split(__m512i first, __m512i second)
        {
            const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
            return { _mm512_permutex2var_epi32(first, even, second), _mm512_permutex2var_epi32(first, odd, second) };
        }

        inline __attribute__((always_inline)) void Join(const Halves &halves, __m512i &first, __m512i &second)
        {
            const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            first = _mm512_permutex2var_epi32(halves.N1, low, halves.N2);
            second = _mm512_permutex2var_epi32(halves.N1, high, halves.N2);
        }

        // Key word of each round: K0..K7 three times and then K7..K0 to
        // encrypt; K0..K7 and then K7..K0 three times to decrypt.
        // Groups of sixteen blocks side by side, so that their rounds
        // overlap; `blocks` may leave the last group short (masked loads and
        // stores touch nothing beyond it).
        template <int Groups, bool Encrypt>
        inline __attribute__((always_inline)) void TransformGroups(const uint8_t *in, uint8_t *out, size_t blocks, const gost_key_schedule *schedule,
                                    const SubstitutionTables &tables)
        {
            Halves state[Groups];
#pragma GCC unroll 4
            for (int g = 0; g < Groups; ++g)
            {
                const size_t groupBlocks = blocks - 16 * size_t(g);
                const uint8_t *group = in + 128 * g;
                state[g] = Split(_mm512_maskz_loadu_epi32(DwordMask(groupBlocks, 0), group),
                    _mm512_maskz_loadu_epi32(DwordMask(groupBlocks, 8), group + 64));
            }

#pragma GCC unroll 8
            for (int round = 0; round < 31; ++round)
            {
                const __m512i k = _mm512_set1_epi32(int(schedule->key[(Encrypt ? gost_encryption_key_order : gost_decryption_key_order)[round]]));
#pragma GCC unroll 4
                for (int g = 0; g < Groups; ++g)
                    state[g] = { Round(state[g].N1, k, state[g].N2, tables), state[g].N1 };
            }
            // The last round does not swap the halves.
            const __m512i k = _mm512_set1_epi32(int(schedule->key[(Encrypt ? gost_encryption_key_order : gost_decryption_key_order)[31]]));
#pragma GCC unroll 4
            for (int g = 0; g < Groups; ++g)
                state[g].N2 = Round(state[g].N1, k, state[g].N2, tables);

#pragma GCC unroll 4
            for (int g = 0; g < Groups; ++g)
            {
                const size_t groupBlocks = blocks - 16 * size_t(g);
                uint8_t *group = out + 128 * g;
                __m512i first, second;
                Join(state[g], first, second);
                _mm512_mask_storeu_epi32(group, DwordMask(groupBlocks, 0), first);
                _mm512_mask_storeu_epi32(group + 64, DwordMask(groupBlocks, 8), second);
            }
        }

        template <bool Encrypt>
        __attribute__((noinline)) void TransformRun(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
        {
            const SubstitutionTables tables = MakeTables(schedule);
            for (; count >= 64; count -= 64, in += 512, out += 512)
                TransformGroups<4, Encrypt>(in, out, 64, schedule, tables);
            if (count > 48)
                TransformGroups<4, Encrypt>(in, out, count, schedule, tables);
            else if (count > 32)
                TransformGroups<3, Encrypt>(in, out, count, schedule, tables);
            else if (count > 16)
                TransformGroups<2, Encrypt>(in, out, count, schedule, tables);
            else if (count > 0)
                TransformGroups<1, Encrypt>(in, out, count, schedule, tables);
        }

        // The table and the key words stayed in vector registers and, where
        // the compiler spilled them, in the frame of TransformRun, which
        // lay where crypto_wipe_vector_stack clears.
        template <bool Encrypt>
        void TransformRunAndWipe(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
        {
            TransformRun<Encrypt>(in, out, count, schedule);
            crypto_wipe_avx512_registers();
            crypto_wipe_vector_stack();
        }
    }

    void gost_encrypt_blocks_avx512(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        TransformRunAndWipe<true>(in, out, count, schedule);
    }

    void gost_decrypt_blocks_avx512(const uint8_t *in, uint8_t *out, size_t count, const gost_key_schedule *schedule)
    {
        TransformRunAndWipe<false>(in, out, count, schedule);
    }
}
