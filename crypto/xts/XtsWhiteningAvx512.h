#ifndef VARNHOLDE_CRYPTO_XTSWHITENINGAVX512_H
#define VARNHOLDE_CRYPTO_XTSWHITENINGAVX512_H

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// The whitening values of XTS in AVX-512 registers, for the files built with
// AVX-512 F and BW (the whitening alone and the ciphers that whiten beside
// their rounds; LanesTimesX8 also wants VPCLMULQDQ): eight 64-bit values or
// four 128-bit ones per register, each register the one before times x^8 or
// x^4. The x^k shifted out at the top come back in as their product with the
// low terms of the polynomial, a few bits wide:
// h (x^4 + x^3 + x + 1) = h ^ h << 1 ^ h << 3 ^ h << 4 and
// h (x^7 + x^2 + x + 1) = h ^ h << 1 ^ h << 2 ^ h << 7.

namespace Varnholde
{
    namespace XtsWhiteningAvx512
    {
        const int XorOfThree = 0x96;

        // T x^j in qword j, j = 0 to 7, from the 8 bytes of T.
        inline __attribute__((always_inline)) __m512i FirstValues64(const uint8_t *tweak)
        {
            uint64_t t;
            std::memcpy(&t, tweak, sizeof(t));
            const __m512i powers = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
            const __m512i value = _mm512_set1_epi64(int64_t(t));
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

        // T, T x, T x^2 and T x^3 one after the other, from 128-bit lane 0,
        // from the 16 bytes of T.
        inline __attribute__((always_inline)) __m512i FirstValues128(const uint8_t *tweak)
        {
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
            return _mm512_ternarylogic_epi64(_mm512_sllv_epi64(first, powers), carried, reduced, XorOfThree);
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

        // Each 128-bit lane times x^8: the lane shifts left by a byte, and
        // its top byte comes back in as its carry-less product with
        // x^7 + x^2 + x + 1.
        inline __attribute__((always_inline)) __m512i LanesTimesX8(__m512i values)
        {
            const __m512i polynomial = _mm512_set1_epi64(0x87);
            const __m512i reduced = _mm512_clmulepi64_epi128(_mm512_bsrli_epi128(values, 15), polynomial, 0x00);
            return _mm512_xor_si512(_mm512_bslli_epi128(values, 1), reduced);
        }
    }
}

#endif
