/*
 * Converts between byte vectors and lowercase hex text, so tests can write known answers as hex
 * and report digest mismatches readably.
 */
#ifndef VARNHOLDE_TESTS_CRYPTO_HEXBYTES_H
#define VARNHOLDE_TESTS_CRYPTO_HEXBYTES_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnholde
{
    using Bytes = std::vector<uint8_t>;

    inline Bytes FromHex(const std::string &hex)
    {
        /* Two digits make one byte, so an odd count is rejected before any digit is parsed. */
        if (hex.size() % 2 != 0)
            throw std::invalid_argument("odd hex length");
        Bytes bytes(hex.size() / 2);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        return bytes;
    }

    inline std::string ToHex(const uint8_t *data, size_t size)
    {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (size_t i = 0; i < size; ++i)
        {
            /* High nibble first, in lowercase: byte 0xA5 gives "a5". */
            hex += digits[data[i] >> 4];
            hex += digits[data[i] & 15];
        }
        return hex;
    }

    inline std::string ToHex(const Bytes &bytes)
    {
        return ToHex(bytes.data(), bytes.size());
    }
}

#endif
