#ifndef VARNHOLDE_CRYPTO_XTSWHITENING_H
#define VARNHOLDE_CRYPTO_XTSWHITENING_H

#include <cstddef>
#include <cstdint>

// The whitening of XTS: block j of a data unit is XORed with T x^j before
// and after the cipher, T being the unit's encrypted tweak. 16-byte blocks
// multiply in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1, 8-byte blocks in
// GF(2^64) modulo x^64 + x^4 + x^3 + x + 1; values and blocks are
// little-endian numbers (byte 0 least significant).

namespace Varnholde
{
    // XORs T x^j into block j of the count blocks of data and writes the
    // values to whitening as well, for the XOR after the cipher. The tweak
    // is T as 16 (or 8) bytes.
    void xts_whiten_128(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
    void xts_whiten_64(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak);
}

#endif
