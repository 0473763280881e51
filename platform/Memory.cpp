#include "platform/Memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/PlatformExceptions.h"

namespace Varnholde
{
    void* Memory::Allocate (size_t size)
    {
        if (size < 1)
            throw ParameterIncorrect (SRC_POS);

        void* memory = std::malloc (size);
        if (!memory)
            throw std::bad_alloc();

        return memory;
    }

    void Memory::Free (void* memory)
    {
        std::free (memory);
    }

    // The C library routines must not see null pointers even with a size of 0;
    // empty buffers and views legitimately carry them.
    void Memory::Copy (void* destination, const void* source, size_t size)
    {
        if (size > 0)
            std::memcpy (destination, source, size);
    }

    int Memory::Compare (const void* memory1, size_t size1, const void* memory2, size_t size2)
    {
        if (size1 > size2)
            return 1;
        if (size1 < size2)
            return -1;
        if (size1 == 0)
            return 0;

        return std::memcmp (memory1, memory2, size1);
    }

    void Memory::Zero (void* memory, size_t size)
    {
        if (size > 0)
            std::memset (memory, 0, size);
    }

    void Memory::Erase (void* memory, size_t size)
    {
        // explicit_bzero is a wipe the optimiser may not drop as dead even if
        // the block is freed right afterwards, and it clears whole words.
        if (size > 0)
            explicit_bzero (memory, size);
    }
}
