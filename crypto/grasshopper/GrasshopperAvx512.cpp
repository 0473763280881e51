#include "crypto/grasshopper/GrasshopperVector.h"

#include <immintrin.h>

#include <utility>

#include "crypto/grasshopper/GrasshopperTables.h"
#include "crypto/wipe/CryptoWipe.h"
#include "crypto/wipe/VectorRegisterWipe.h"
#include "crypto/xts/XtsWhiteningAvx512.h"

// Built with AVX-512 F, BW and VBMI, GFNI and VPCLMULQDQ enabled for this
// file only; called only where the processor reports them.
//
// Sixty-four blocks at a time, sliced by byte: register j holds byte j (in
// the standard's order) of every block of the batch. S is a lookup of each
// byte in the 256-byte table (two vpermi2b over its halves and a blend on
// the top bit); L is sixteen R steps, each l over the sixteen registers, one
// GF(2^8) multiplication by a constant per coefficient (vgf2p8affineqb with
// the bit matrix of that multiplication in the cipher's field). The step
// moves no data: the registers are a ring, and the new byte takes the place
// of the one that drops out.

namespace Varnholde
{
    namespace
    {
        typedef __m512i Slice;

        const size_t BatchBlocks = 64;

        // The bit matrix of x -> x * factor in the cipher's field, as
        // vgf2p8affineqb takes it: byte 7 - i holds the input bits that give
        // output bit i.
        constexpr uint64_t MultiplicationMatrix(uint8_t factor)
        {
            uint64_t matrix = 0;
            for (int i = 0; i < 8; ++i)
            {
                uint64_t row = 0;
                for (int j = 0; j < 8; ++j)
                    row |= uint64_t((GrasshopperTableBuilder::Multiply(uint8_t(1u << j), factor) >> i) & 1) << j;
                matrix |= row << (8 * (7 - i));
            }
            return matrix;
        }

        constexpr uint8_t Coefficient(int k)
        {
            return grasshopper_mul_factors[grasshopper_l_factor_index[k]];
        }

        // l pairs its coefficients around byte 7: c(k) = c(14 - k) for k up
        // to 5, and bytes 6, 8 and 15 have the coefficient 1. Seven
        // multiplications make l instead of thirteen.
        constexpr bool CoefficientsPairUp()
        {
            for (int k = 0; k < 6; ++k)
            {
                if (Coefficient(k) != Coefficient(14 - k))
                    return false;
            }
            return Coefficient(6) == 1 && Coefficient(8) == 1 && Coefficient(15) == 1;
        }
        static_assert(CoefficientsPairUp(), "l as its coefficients stand");

        inline __attribute__((always_inline)) Slice Xor(Slice a, Slice b)
        {
            return _mm512_xor_si512(a, b);
        }

        inline __attribute__((always_inline)) Slice Xor3(Slice a, Slice b, Slice c)
        {
            return _mm512_ternarylogic_epi64(a, b, c, 0x96);
        }

        template <int K>
        inline __attribute__((always_inline)) Slice MultiplyByCoefficient(Slice x)
        {
            constexpr uint64_t matrix = MultiplicationMatrix(Coefficient(K));
            return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(int64_t(matrix)), 0);
        }

        // R (base -t at step t of L) or the inverse step (base t + 1): l over
        // the bytes 0 to 15 that sit in registers base to base + 15 (mod 16),
        // written over byte 15's register. The newest byte, which the step
        // before wrote, is byte 0 of R and byte 14 of the inverse step, and
        // the one before it byte 1 or 13: their terms come last, so that a
        // step waits for the one before it only for a multiplication and
        // two XORs.
        template <int Base>
        inline __attribute__((always_inline)) void LinearStep(Slice (&x)[16])
        {
            auto at = [&x](int i) -> Slice & { return x[(i + Base) & 15]; };
            Slice l = Xor3(MultiplyByCoefficient<2>(Xor(at(2), at(12))), MultiplyByCoefficient<3>(Xor(at(3), at(11))),
                MultiplyByCoefficient<4>(Xor(at(4), at(10))));
            l = Xor3(l, MultiplyByCoefficient<5>(Xor(at(5), at(9))), MultiplyByCoefficient<7>(at(7)));
            l = Xor3(l, at(6), at(8));
            l = Xor3(l, MultiplyByCoefficient<1>(Xor(at(1), at(13))), at(15));
            at(15) = Xor(l, MultiplyByCoefficient<0>(Xor(at(0), at(14))));
        }

        template <int... Step>
        inline __attribute__((always_inline)) void TransformL(Slice (&x)[16], std::integer_sequence<int, Step...>)
        {
            (LinearStep<-Step>(x), ...);
        }

        template <int... Step>
        inline __attribute__((always_inline)) void TransformLInverse(Slice (&x)[16], std::integer_sequence<int, Step...>)
        {
            (LinearStep<Step + 1>(x), ...);
        }

        // The 256-byte table in four registers.
        struct SubstitutionTable
        {
            Slice Quarter[4];
        };

        inline __attribute__((always_inline)) SubstitutionTable LoadTable(const uint8_t (&table)[256])
        {
            return { { _mm512_loadu_si512(table), _mm512_loadu_si512(table + 64), _mm512_loadu_si512(table + 128),
                _mm512_loadu_si512(table + 192) } };
        }

        inline __attribute__((always_inline)) void Substitute(Slice (&x)[16], const SubstitutionTable &table)
        {
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j)
            {
                const Slice low = _mm512_permutex2var_epi8(table.Quarter[0], x[j], table.Quarter[1]);
                const Slice high = _mm512_permutex2var_epi8(table.Quarter[2], x[j], table.Quarter[3]);
                x[j] = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x[j]), low, high);
            }
        }

        inline __attribute__((always_inline)) void AddRoundKey(Slice (&x)[16], const uint8_t *roundKey)
        {
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j)
                x[j] = Xor(x[j], _mm512_set1_epi8(char(roundKey[j])));
        }

        // 16 by 16 bytes in each 128-bit lane: rows in, columns out. Four
        // rounds of interleaving, 8, 16, 32 and 64 bits wide, pairing
        // register i with register i + 8.
        template <int Bits>
        inline __attribute__((always_inline)) void Interleave(Slice (&x)[16])
        {
            Slice out[16];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i)
            {
                if (Bits == 8)
                {
                    out[2 * i] = _mm512_unpacklo_epi8(x[i], x[i + 8]);
                    out[2 * i + 1] = _mm512_unpackhi_epi8(x[i], x[i + 8]);
                }
                else if (Bits == 16)
                {
                    out[2 * i] = _mm512_unpacklo_epi16(x[i], x[i + 8]);
                    out[2 * i + 1] = _mm512_unpackhi_epi16(x[i], x[i + 8]);
                }
                else if (Bits == 32)
                {
                    out[2 * i] = _mm512_unpacklo_epi32(x[i], x[i + 8]);
                    out[2 * i + 1] = _mm512_unpackhi_epi32(x[i], x[i + 8]);
                }
                else
                {
                    out[2 * i] = _mm512_unpacklo_epi64(x[i], x[i + 8]);
                    out[2 * i + 1] = _mm512_unpackhi_epi64(x[i], x[i + 8]);
                }
            }
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i)
                x[i] = out[i];
        }

        inline __attribute__((always_inline)) void Transpose(Slice (&x)[16])
        {
            Interleave<8>(x);
            Interleave<16>(x);
            Interleave<32>(x);
            Interleave<64>(x);
        }

        // The interleaving leaves the rows of each column in bit-reversed
        // order; feeding the columns back in that order, and reading the rows
        // out in it, undoes the transposition.
        constexpr int BitReversed(int i)
        {
            return (i & 1) << 3 | (i & 2) << 1 | (i & 4) >> 1 | (i & 8) >> 3;
        }

        inline __attribute__((always_inline)) void TransposeBack(Slice (&x)[16])
        {
            Slice y[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i)
                y[i] = x[BitReversed(i)];
            Transpose(y);
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i)
                x[BitReversed(i)] = y[i];
        }

        // Register k holds blocks 4k to 4k + 3; a short batch leaves the
        // rest of the registers zero and stores nothing there.
        inline __attribute__((always_inline)) __mmask8 QwordMask(size_t blocks, int k)
        {
            const size_t first = 4 * size_t(k);
            if (blocks <= first)
                return 0;
            return blocks - first >= 4 ? __mmask8(0xFF) : __mmask8((1u << (2 * (blocks - first))) - 1);
        }

        // XTS: a batch is two data units of 32 blocks, eight registers each;
        // block j of a unit is XORed with its tweak T times x^j. The values
        // are made in registers once per batch, the two units' chains side
        // by side, and kept for the XOR after the rounds: where the compiler
        // must spill them, they lie in the frame of TransformRun, which the
        // stack wipe clears.
        const size_t UnitBlocks = 32;

        // The values of a batch, from the tweaks of its two units. Each
        // unit's registers form two chains, the even and the odd ones, each
        // register its chain's last times x^8.
        inline __attribute__((always_inline)) void MakeWhitening(Slice (&w)[16], size_t blocks, const uint8_t *tweaks)
        {
            w[0] = XtsWhiteningAvx512::FirstValues128(tweaks);
            w[8] = blocks > UnitBlocks ? XtsWhiteningAvx512::FirstValues128(tweaks + 16) : w[0];
            w[1] = XtsWhiteningAvx512::TimesX4(w[0]);
            w[9] = XtsWhiteningAvx512::TimesX4(w[8]);
#pragma GCC unroll 6
            for (int k = 2; k < 8; ++k)
            {
                w[k] = XtsWhiteningAvx512::LanesTimesX8(w[k - 2]);
                w[k + 8] = XtsWhiteningAvx512::LanesTimesX8(w[k + 6]);
            }
        }

        // Without tweaks, ECB.
        inline __attribute__((always_inline)) void LoadBatch(const uint8_t *data, size_t blocks, const Slice *w, Slice (&x)[16])
        {
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k)
            {
                x[k] = _mm512_maskz_loadu_epi64(QwordMask(blocks, k), data + 64 * k);
                if (w)
                    x[k] = Xor(x[k], w[k]);
            }
            Transpose(x);
        }

        inline __attribute__((always_inline)) void StoreBatch(Slice (&x)[16], size_t blocks, const Slice *w, uint8_t *data)
        {
            TransposeBack(x);
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k)
                _mm512_mask_storeu_epi64(data + 64 * k, QwordMask(blocks, k), w ? Xor(x[k], w[k]) : x[k]);
        }

        inline __attribute__((always_inline)) void EncryptBatch(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t blocks,
            const uint8_t *tweaks)
        {
            const SubstitutionTable pi = LoadTable(grasshopper_pi);
            Slice x[16], w[16];
            if (tweaks)
                MakeWhitening(w, blocks, tweaks);
            LoadBatch(data, blocks, tweaks ? w : nullptr, x);
            AddRoundKey(x, schedule->encrypt_keys[0]);
            for (int round = 1; round < 10; ++round)
            {
                Substitute(x, pi);
                TransformL(x, std::make_integer_sequence<int, 16>());
                AddRoundKey(x, schedule->encrypt_keys[round]);
            }
            StoreBatch(x, blocks, tweaks ? w : nullptr, data);
        }

        // The reference's order: X[K10], then L^-1, S^-1 and X[Kj] for j
        // from 9 down to 1, with the encryption round keys.
        inline __attribute__((always_inline)) void DecryptBatch(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t blocks,
            const uint8_t *tweaks)
        {
            const SubstitutionTable piInverse = LoadTable(grasshopper_pi_inv);
            Slice x[16], w[16];
            if (tweaks)
                MakeWhitening(w, blocks, tweaks);
            LoadBatch(data, blocks, tweaks ? w : nullptr, x);
            AddRoundKey(x, schedule->encrypt_keys[9]);
            for (int round = 8; round >= 0; --round)
            {
                TransformLInverse(x, std::make_integer_sequence<int, 16>());
                Substitute(x, piInverse);
                AddRoundKey(x, schedule->encrypt_keys[round]);
            }
            StoreBatch(x, blocks, tweaks ? w : nullptr, data);
        }

        // ECB (Xts false) or XTS with a tweak for each unit.
        template <bool Encrypt, bool Xts>
        __attribute__((noinline)) void TransformRun(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks)
        {
            for (; count > 0; )
            {
                const size_t blocks = count < BatchBlocks ? count : BatchBlocks;
                if (Encrypt)
                    EncryptBatch(schedule, data, blocks, Xts ? tweaks : nullptr);
                else
                    DecryptBatch(schedule, data, blocks, Xts ? tweaks : nullptr);
                data += 16 * blocks;
                count -= blocks;
                if (Xts)
                    tweaks += 16 * (BatchBlocks / UnitBlocks);
            }
        }

        // Round keys, states and whitening stayed in vector registers and,
        // where the compiler spilled them, in the frame of TransformRun,
        // which lay where crypto_wipe_vector_stack clears.
        template <bool Encrypt, bool Xts>
        void TransformRunAndWipe(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks)
        {
            // Nothing loaded, nothing to wipe.
            if (count == 0)
                return;
            TransformRun<Encrypt, Xts>(schedule, data, count, tweaks);
            crypto_wipe_avx512_registers();
            crypto_wipe_vector_stack();
        }
    }

    void grasshopper_encrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count)
    {
        TransformRunAndWipe<true, false>(schedule, data, count, nullptr);
    }

    void grasshopper_decrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count)
    {
        TransformRunAndWipe<false, false>(schedule, data, count, nullptr);
    }

    void grasshopper_xts_encrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks)
    {
        TransformRunAndWipe<true, true>(schedule, data, count, tweaks);
    }

    void grasshopper_xts_decrypt_blocks_avx512(const grasshopper_fast_schedule *schedule, uint8_t *data, size_t count, const uint8_t *tweaks)
    {
        TransformRunAndWipe<false, true>(schedule, data, count, tweaks);
    }
}
