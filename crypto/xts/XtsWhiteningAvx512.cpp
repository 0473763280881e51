#include "crypto/xts/XtsWhiteningVector.h"

#include "crypto/wipe/VectorRegisterWipe.h"
#include "crypto/xts/XtsWhiteningAvx512.h"

// Built with AVX-512 F and BW enabled for this file only; called only where
// the processor reports them.

namespace Varnholde
{
    namespace
    {
        using namespace XtsWhiteningAvx512;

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
            __m512i values = FirstValues128(tweak);
            for (size_t qword = 0; qword < 2 * count; qword += 8)
            {
                Whiten(data + 8 * qword, whitening + 8 * qword, QwordMask(2 * count - qword), values);
                values = TimesX4(values);
            }
        }

        __attribute__((noinline)) void Whiten64(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak)
        {
            __m512i values = FirstValues64(tweak);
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
