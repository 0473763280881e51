#ifndef VARNHOLDE_CRYPTO_XTSWHITENINGVECTOR_H
#define VARNHOLDE_CRYPTO_XTSWHITENINGVECTOR_H

#include <cstddef>
#include <cstdint>

// x86-64 only: the whitening for vector instruction sets, in a file of its
// own built with that set's flags (XtsWhiteningAvx512.cpp). It gives exactly
// the results of its portable twin and may run only where the processor
// reports the set; CipherPath chooses it. It leaves no key material in
// vector registers or in the stack below its caller.

namespace Varnholde
{
    // xts_whiten_128 and xts_whiten_64 (XtsWhitening.h) with AVX-512 F and BW.
    void xts_whiten_128_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
    void xts_whiten_64_avx512(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
}

#endif
