#ifndef VARNHOLDE_TESTS_CRYPTO_GOSTTESTHELPERS_H
#define VARNHOLDE_TESTS_CRYPTO_GOSTTESTHELPERS_H

#include "crypto/gost28147/Gost28147.h"
#include "tests/crypto/HexBytes.h"

namespace Varnholde
{
    // Helpers shared by the GOST tests: byte strings, which the byte orders
    // and update rules make tests reverse, cut and join, and cipher
    // schedules built without the code under test.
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

        inline uint32_t LittleEndianWord(const uint8_t *bytes)
        {
            return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
        }

        // A schedule with a fixed table (unshifted, row 0 for the most
        // significant bits) and no digest mixed in: the plain GOST 28147-89
        // block transform.
        inline gost_key_schedule ScheduleWithTable(const Bytes &key, const uint32_t (&table)[8][16])
        {
            gost_key_schedule schedule;
            for (int w = 0; w < 8; ++w)
                schedule.key[w] = LittleEndianWord(key.data() + 4 * w);
            for (int row = 0; row < 8; ++row)
            {
                for (int i = 0; i < 16; ++i)
                    schedule.sbox[row][i] = table[row][i] << (28 - 4 * row);
            }
            return schedule;
        }
    }
}

#endif
