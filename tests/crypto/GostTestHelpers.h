#ifndef VARNHOLDE_TESTS_CRYPTO_GOSTTESTHELPERS_H
#define VARNHOLDE_TESTS_CRYPTO_GOSTTESTHELPERS_H

#include "tests/crypto/HexBytes.h"

namespace Varnholde
{
    // Byte-string helpers shared by the GOST tests, whose byte orders and
    // update rules make tests reverse, cut and join messages.
    namespace GostTest
    {
        inline Bytes Reversed(const Bytes &bytes)
        {
            return Bytes(bytes.rbegin(), bytes.rend());
        }

        inline Bytes Concatenated(const Bytes &a, const Bytes &b)
        {
            Bytes result(a);
            result.insert(result.end(), b.begin(), b.end());
            return result;
        }

        inline Bytes Slice(const Bytes &bytes, size_t begin, size_t end)
        {
            return Bytes(bytes.begin() + begin, bytes.begin() + end);
        }
    }
}

#endif
