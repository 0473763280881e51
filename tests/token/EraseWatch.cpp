/*
 * Each call to the wrapped Memory::Erase is recorded while watching is on: the block's address,
 * its size and a copy of its bytes taken just before the real erase, which always runs afterwards.
 * Start and Stop both empty the record, so an index from Count only holds until the next of them.
 */
#include "tests/token/EraseWatch.h"

#include <algorithm>

// Memory::Erase (void*, size_t) as the linker names it.
extern "C" void __real__ZN9Varnholde6Memory5EraseEPvm (void* memory, size_t size);

namespace Varnholde
{
    namespace
    {
        bool Watching = false;
        std::vector<EraseWatch::Erasure> Erasures;
    }

    void EraseWatch::Start ()
    {
        Erasures.clear();
        Watching = true;
    }

    void EraseWatch::Stop ()
    {
        Watching = false;
        Erasures.clear();
    }

    size_t EraseWatch::Count ()
    {
        return Erasures.size();
    }

    bool EraseWatch::Erased (const void* data, const std::string& secret, size_t first, size_t last)
    {
        for (size_t i = first; i < std::min (last, Erasures.size()); ++i)
        {
            const Erasure& erasure = Erasures[i];
            // This is a prefix match. A 16-byte block whose first 10 bytes were "typed half"
            // counts for that secret, but a block shorter than the secret never does.
            if (erasure.Block == data && erasure.Size >= secret.size() && erasure.BytesBefore.compare (0, secret.size(), secret) == 0)
                return true;
        }
        return false;
    }

    bool EraseWatch::ErasedAnywhere (const std::string& secret, size_t first)
    {
        for (size_t i = first; i < Erasures.size(); ++i)
        {
            if (Erasures[i].BytesBefore == secret)
                return true;
        }
        return false;
    }
}

extern "C" void __wrap__ZN9Varnholde6Memory5EraseEPvm (void* memory, size_t size)
{
    using namespace Varnholde;

    if (Watching)
        Erasures.push_back (EraseWatch::Erasure { memory, size, std::string (static_cast<const char*> (memory), size) });

    __real__ZN9Varnholde6Memory5EraseEPvm (memory, size);
}
