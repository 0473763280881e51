/*
 * Computes XTS whitening values by repeated multiplication by x. Each value is XORed into its
 * block and stored for the second XOR after the cipher.
 */
#include "crypto/xts/XtsWhitening.h"

#include "crypto/common/ByteOrder.h"

namespace Varnholde
{
    namespace
    {
        // Whitens 8 bytes with their value and keeps the value for afterwards.
        inline void WhitenAndKeep(uint8_t *data, uint8_t *kept, uint64_t value)
        {
            StoreLittleEndian64(kept, value);
            StoreLittleEndian64(data, LoadLittleEndian64(data) ^ value);
        }
    }

    void xts_whiten_128(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak)
    {
        uint64_t low = LoadLittleEndian64(tweak);
        uint64_t high = LoadLittleEndian64(tweak + 8);
        for (size_t j = 0; j < count; ++j)
        {
            WhitenAndKeep(data + 16 * j, whitening + 16 * j, low);
            WhitenAndKeep(data + 16 * j + 8, whitening + 16 * j + 8, high);

            // Shifts the 128-bit value left by one. A bit leaving the top is reduced with 0x87
            // (x^7 + x^2 + x + 1), because 0 - carry is all ones only when carry is 1.
            const uint64_t carry = high >> 63;
            high = (high << 1) | (low >> 63);
            low = (low << 1) ^ (0x87 & (0 - carry));
        }
    }

    void xts_whiten_64(uint8_t *data, uint8_t *whitening, size_t count, const uint8_t *tweak)
    {
        uint64_t value = LoadLittleEndian64(tweak);
        for (size_t j = 0; j < count; ++j)
        {
            WhitenAndKeep(data + 8 * j, whitening + 8 * j, value);
            // The same in GF(2^64) with 0x1B (x^4 + x^3 + x + 1); a value of 2^63 becomes 0x1B.
            value = (value << 1) ^ (0x1B & (0 - (value >> 63)));
        }
    }
}
