#ifndef VARNHOLDE_CRYPTO_GRASSHOPPERTRANSFORMS_H
#define VARNHOLDE_CRYPTO_GRASSHOPPERTRANSFORMS_H

#include <cstdint>

#include "crypto/common/ByteOrder.h"
#include "crypto/grasshopper/GrasshopperTables.h"

// The transforms of GOST R 34.12-2015 on values in working form. The
// reference block functions are built from them, and so are the combined
// tables of the fast path.

// Loops of fixed length that the compiler unrolls completely, so that every
// substitution and every R step with its sixteen products is straight-line
// code.
#define GRASSHOPPER_UNROLL _Pragma("GCC unroll 32")

namespace Varnholde
{
    namespace GrasshopperTransforms
    {
        // A 16-byte value in working form: First holds the standard's bytes 0
        // to 7 (byte 0 most significant), Second bytes 8 to 15. Stored in
        // memory, each half is a little-endian number.
        struct WorkingValue
        {
            uint64_t First;
            uint64_t Second;
        };

        inline WorkingValue operator^(WorkingValue a, WorkingValue b)
        {
            return { a.First ^ b.First, a.Second ^ b.Second };
        }

        inline WorkingValue Load(const uint8_t *bytes)
        {
            return { LoadLittleEndian64(bytes), LoadLittleEndian64(bytes + 8) };
        }

        inline void Store(WorkingValue value, uint8_t *bytes)
        {
            StoreLittleEndian64(bytes, value.First);
            StoreLittleEndian64(bytes + 8, value.Second);
        }

        // Byte k of the value in the standard's order.
        inline uint8_t StandardByte(WorkingValue value, int k)
        {
            const uint64_t half = k < 8 ? value.First : value.Second;
            return static_cast<uint8_t>(half >> (56 - 8 * (k % 8)));
        }

        // The linear function l over the sixteen bytes.
        inline uint8_t LinearCombination(WorkingValue value)
        {
            uint8_t result = 0;
            GRASSHOPPER_UNROLL
            for (int k = 0; k < 16; ++k)
                result ^= grasshopper_mul_tables[grasshopper_l_factor_index[k]][StandardByte(value, k)];
            return result;
        }

        // R: every byte moves one place towards the end, l enters as byte 0.
        inline WorkingValue StepR(WorkingValue value)
        {
            const uint64_t l = LinearCombination(value);
            return { (value.First >> 8) | (l << 56), (value.Second >> 8) | (value.First << 56) };
        }

        // R^-1: every byte moves one place towards the start; byte 15 becomes l
        // over the moved bytes with the dropped byte 0 in place 15.
        inline WorkingValue StepRInverse(WorkingValue value)
        {
            const WorkingValue rotated = { (value.First << 8) | (value.Second >> 56), (value.Second << 8) | (value.First >> 56) };
            return { rotated.First, (rotated.Second & ~uint64_t(0xFF)) | LinearCombination(rotated) };
        }

        inline WorkingValue TransformL(WorkingValue value)
        {
            GRASSHOPPER_UNROLL
            for (int step = 0; step < 16; ++step)
                value = StepR(value);
            return value;
        }

        inline WorkingValue TransformLInverse(WorkingValue value)
        {
            GRASSHOPPER_UNROLL
            for (int step = 0; step < 16; ++step)
                value = StepRInverse(value);
            return value;
        }

        inline uint64_t SubstituteHalf(uint64_t half, const uint8_t (&table)[256])
        {
            uint64_t result = 0;
            GRASSHOPPER_UNROLL
            for (int i = 0; i < 8; ++i)
                result |= uint64_t(table[static_cast<uint8_t>(half >> (8 * i))]) << (8 * i);
            return result;
        }

        inline WorkingValue TransformS(WorkingValue value)
        {
            return { SubstituteHalf(value.First, grasshopper_pi), SubstituteHalf(value.Second, grasshopper_pi) };
        }

        inline WorkingValue TransformSInverse(WorkingValue value)
        {
            return { SubstituteHalf(value.First, grasshopper_pi_inv), SubstituteHalf(value.Second, grasshopper_pi_inv) };
        }
    }
}

#endif
