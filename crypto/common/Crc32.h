#ifndef VARNHOLDE_CRYPTO_CRC32_H
#define VARNHOLDE_CRYPTO_CRC32_H

#include <cstdint>

namespace Varnholde
{
    // The reflected CRC-32 of ISO-HDLC, IEEE 802.3 and zlib (polynomial
    // 0x04C11DB7, start value all ones, result complemented). A length of 0
    // or less gives 0.
    uint32_t crc32_compute(const uint8_t *data, int32_t length);

    // Entry n is n put through eight reflected steps with 0xEDB88320. Keyfile
    // mixing runs its own CRC over this table with the same per-byte step.
    extern const uint32_t crc32_table[256];
}

#endif
