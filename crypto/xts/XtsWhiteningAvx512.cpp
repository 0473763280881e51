#include "crypto/xts/XtsWhiteningVector.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/wipe/VectorRegisterWipe.h"

// Built with AVX-512 F and BW enabled for this file only; called only where
// the processor reports them.
//
// The values side by side instead of one after the other: eight 64-bit ones
// or four 128-bit ones per register, each register the one before times x^8
// or x^4. The x^k shifted out at the top come back in as their product with
// the low terms of the polynomial, a few bits wide: h (x^4 + x^3 + x + 1) =
// h ^ h << 1 ^ h << 3 ^ h << 4 and h (x^7 + x^2 + x + 1) = h ^ h << 1 ^
// h << 2 ^ h << 7.

namespace Varnholde
{
    namespace
    {
        const int XorOfThree = 0x96;

        // T x^j in lane j, j = 0 to 7, from T.
        inline __attribute__((always_inline)) __m512i FirstValues64(uint64_t tweak)
        {
            const __m512i powers = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
            const __m512i value = _mm512_set1_epi64(int64_t(tweak));
            // Shifted out at the top (none for j = 0: vpsrlvq by 64 gives 0).
            const __m512i high = _mm512_srlv_epi64(value, _mm512_sub_epi64(_mm512_set1_epi64(64), powers));
            const __m512i reduced = _mm512_ternarylogic_epi64(high, _mm512_slli_epi64(high, 1), _mm512_slli_epi64(high, 3), XorOfThree);
            return _mm512_ternarylogic_epi64(_mm512_sllv_epi64(value, powers), reduced, _mm512_slli_epi64(high, 4), XorOfThree);
        }

        inline __attribute__((always_inline)) __m512i TimesX8(__m512i values)
        {
            const __m512i high = _mm512_srli_epi64(values, 56);
            const __m512i shifted = _mm512_ternarylogic_epi64(_mm512_slli_epi64(values, 8), high, _mm512_slli_epi64(high, 1), XorOfThree);
            return _mm512_ternarylogic_epi64(shifted, _mm512_slli_epi64(high, 3), _mm512_slli_epi64(high, 4), XorOfThree);
        }

        // Each 128-bit lane times x^4: both halves shift left by 4, the top
        // of the low half moves into the high half, and the top of the high
        // half is reduced into the low half.
        inline __attribute__((always_inline)) __m512i TimesX4(__m512i values)
        {
            const __m512i tops = _mm512_srli_epi64(values, 60);
            const __m512i carried = _mm512_bslli_epi128(tops, 8);
            const __m512i reduced = _mm512_bsrli_epi128(tops, 8);
            const __m512i shifted = _mm512_ternarylogic_epi64(_mm512_slli_epi64(values, 4), carried, reduced, XorOfThree);
            return _mm512_ternarylogic_epi64(shifted, _mm512_slli_epi64(reduced, 1),
                _mm512_xor_si512(_mm512_slli_epi64(reduced, 2), _mm512_slli_epi64(reduced, 7)), XorOfThree);
        }

        inline __attribute__((always_inline)) __mmask8 QwordMask(size_t remainingQwords)
        {
            return remainingQwords >= 8 ? __mmask8(0xFF) : __mmask8((1u << remainingQwords) - 1);
        }

        // XORs the values into the next (at most) eight qwords of data and
        // keeps them.
        inline __attribute__((always_inline)) void Whiten(uint8_t *data, uint8_t *whitening, __mmask8 mask, __m512i values)
        {
            const __m512i whitened = _mm512_xor_si512(_mm512_maskz_loadu_epi64(mask, data), values);
            _mm512_mask_storeu_epi64(data, mask, whitened);
            _mm512_mask_storeu_epi64(whitening, mask, values);
        }

        __attribute__((noinline)) void Whiten128(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak)
        {
            // T, T x, T x^2 and T x^3 one after the other, from lane 0.
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tweak));
            const __m512i first = _mm512_broadcast_i32x4(t);
            const __m512i powers = _mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3);
            const __m512i lowOfLane = _mm512_maskz_mov_epi64(0x55, first);
            const __m512i highOfLane = _mm512_maskz_mov_epi64(0xAA, first);
            // A lane's low half shifted into its high half, and its high half
            // shifted out and reduced into its low half.
            const __m512i carried = _mm512_bslli_epi128(_mm512_srlv_epi64(lowOfLane, _mm512_sub_epi64(_mm512_set1_epi64(64), powers)), 8);
            const __m512i out = _mm512_bsrli_epi128(_mm512_srlv_epi64(highOfLane, _mm512_sub_epi64(_mm512_set1_epi64(64), powers)), 8);
            const __m512i reduced = _mm512_ternarylogic_epi64(out, _mm512_slli_epi64(out, 1),
                _mm512_xor_si512(_mm512_slli_epi64(out, 2), _mm512_slli_epi64(out, 7)), XorOfThree);
            __m512i values = _mm512_ternarylogic_epi64(_mm512_sllv_epi64(first, powers), carried, reduced, XorOfThree);

            for (size_t qword = 0; qword < 2 * count; qword += 8)
            {
                Whiten(data + 8 * qword, whitening + 8 * qword, QwordMask(2 * count - qword), values);
                values = TimesX4(values);
            }
        }

        __attribute__((noinline)) void Whiten64(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak)
        {
            uint64_t t;
            std::memcpy(&t, tweak, sizeof(t));
            __m512i values = FirstValues64(t);
            for (size_t qword = 0; qword < count; qword += 8)
            {
                Whiten(data + 8 * qword, whitening + 8 * qword, QwordMask(count - qword), values);
                values = TimesX8(values);
            }
        }
    }

    // The values stay in registers only, which are cleared afterwards; the
    // wipe test checks that the frames hold no spilled register.
    void xts_whiten_128_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak)
    {
        Whiten128(data, whitening, count, tweak);
        crypto_wipe_avx512_registers();
    }

    void xts_whiten_64_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak)
    {
        Whiten64(data, whitening, count, tweak);
        crypto_wipe_avx512_registers();
    }
}
