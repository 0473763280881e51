#ifndef VARNHOLDE_PLATFORM_PLATFORMBASE_H
#define VARNHOLDE_PLATFORM_PLATFORMBASE_H

#include <cstddef>
#include <cstdint>

namespace Varnholde
{
    // Fixed-width integers used throughout the system. uint64 is the same type
    // as size_t on the 64-bit builds, so byte counts pass without casts.
    typedef std::uint8_t byte;
    typedef std::uint16_t uint16;
    typedef std::uint32_t uint32;
    typedef std::uint64_t uint64;
    typedef std::int32_t int32;
    typedef std::int64_t int64;
}

#endif
