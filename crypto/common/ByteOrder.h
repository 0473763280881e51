#ifndef VARNHOLDE_CRYPTO_BYTEORDER_H
#define VARNHOLDE_CRYPTO_BYTEORDER_H

#include <cstdint>
#include <cstring>

// Words read from and written to unaligned bytes in a fixed byte order,
// whatever the host's. The compiler turns each into a single load or store
// (with a byte swap where the orders differ), so the primitives use them in
// their inner loops.

namespace Varnholde
{
    inline uint32_t LoadLittleEndian32(const uint8_t *source)
    {
        return uint32_t(source[0]) | uint32_t(source[1]) << 8 | uint32_t(source[2]) << 16
            | uint32_t(source[3]) << 24;
    }

    inline void StoreLittleEndian32(uint8_t *target, uint32_t value)
    {
        target[0] = uint8_t(value);
        target[1] = uint8_t(value >> 8);
        target[2] = uint8_t(value >> 16);
        target[3] = uint8_t(value >> 24);
    }

    inline uint64_t LoadLittleEndian64(const uint8_t *source)
    {
        uint64_t value;
        std::memcpy(&value, source, sizeof(value));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        value = __builtin_bswap64(value);
#endif
        return value;
    }

    inline void StoreLittleEndian64(uint8_t *target, uint64_t value)
    {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        value = __builtin_bswap64(value);
#endif
        std::memcpy(target, &value, sizeof(value));
    }

    inline uint64_t LoadBigEndian64(const uint8_t *source)
    {
        uint64_t value;
        std::memcpy(&value, source, sizeof(value));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        value = __builtin_bswap64(value);
#endif
        return value;
    }

    inline void StoreBigEndian64(uint8_t *target, uint64_t value)
    {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        value = __builtin_bswap64(value);
#endif
        std::memcpy(target, &value, sizeof(value));
    }
}

#endif
