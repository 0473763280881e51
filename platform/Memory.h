#ifndef VARNHOLDE_PLATFORM_MEMORY_H
#define VARNHOLDE_PLATFORM_MEMORY_H

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // Raw memory routines. Erase is the one to use for secrets: unlike Zero,
    // its stores survive even when the block is freed right afterwards.
    class Memory
    {
    public:
        static void* Allocate (size_t size);
        static void Free (void* memory);
        static void Copy (void* destination, const void* source, size_t size);
        // Sizes decide first (1 when the first is larger, -1 when smaller);
        // with equal sizes, the sign of a byte-wise comparison.
        static int Compare (const void* memory1, size_t size1, const void* memory2, size_t size2);
        static void Zero (void* memory, size_t size);
        static void Erase (void* memory, size_t size);

    private:
        Memory () = delete;
    };
}

#endif
