#ifndef VARNHOLDE_CRYPTO_STRIBOGREFERENCE_H
#define VARNHOLDE_CRYPTO_STRIBOGREFERENCE_H

#include <cstdint>

namespace Varnholde
{
    // The byte-by-byte form of the GOST R 34.11-2012 compression, kept as
    // the plain statement of the algorithm that the word-wise stribog_g and
    // stribog_lps must match bit for bit.
    void stribog_lps_reference(uint8_t *block);
    void stribog_g_reference(const uint8_t *n, uint8_t *h, const uint8_t *m);
}

#endif
