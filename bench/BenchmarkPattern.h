#ifndef VARNHOLDE_BENCH_BENCHMARKPATTERN_H
#define VARNHOLDE_BENCH_BENCHMARKPATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Varnholde
{
    // Keys, salts and data of the benchmarks: a fixed pattern, a different
    // one for each seed, that changes from one 512-byte data unit to the
    // next.
    inline std::vector<uint8_t> BenchmarkPattern(size_t size, unsigned seed)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = uint8_t(i * 131 + seed + (i >> 9));
        return bytes;
    }
}

#endif
