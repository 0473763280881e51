#ifndef VARNHOLDE_CRYPTO_XTSWHITENINGAVX512_H
#define VARNHOLDE_CRYPTO_XTSWHITENINGAVX512_H

#include "crypto/XtsWhitening.h"

namespace Varnholde
{
    // xts_whiten_128 and xts_whiten_64 for processors with AVX-512 F and BW,
    // with the same results. Only where the processor reports them.
    void xts_whiten_128_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
    void xts_whiten_64_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
}

#endif
