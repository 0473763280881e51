#ifndef VARNHOLDE_PLATFORM_ERASINGALLOCATOR_H
#define VARNHOLDE_PLATFORM_ERASINGALLOCATOR_H

#include <cstddef>
#include <memory>

#include "platform/Memory.h"

namespace Varnholde
{
    // A standard-container allocator that wipes every block before it goes
    // back to the heap, also the blocks a growing container leaves behind.
    // For containers that may hold secrets in passing, such as a memory stream
    // carrying a serialised password.
    template <class T>
    struct ErasingAllocator
    {
        typedef T value_type;

        ErasingAllocator () noexcept { }
        template <class U> ErasingAllocator (const ErasingAllocator<U>&) noexcept { }

        T* allocate (size_t count) { return std::allocator<T>().allocate (count); }

        void deallocate (T* block, size_t count) noexcept
        {
            Memory::Erase (block, count * sizeof (T));
            std::allocator<T>().deallocate (block, count);
        }

        template <class U> bool operator== (const ErasingAllocator<U>&) const noexcept { return true; }
        template <class U> bool operator!= (const ErasingAllocator<U>&) const noexcept { return false; }
    };
}

#endif
