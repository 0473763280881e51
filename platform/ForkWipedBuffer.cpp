#include "platform/ForkWipedBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/Memory.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    ForkWipedBuffer::ForkWipedBuffer (size_t size) : Data (nullptr), DataSize (size), MappedSize (0)
    {
        const size_t pageSize = static_cast<size_t> (sysconf (_SC_PAGESIZE));
        MappedSize = (size / pageSize + 1) * pageSize;

        void* pages = mmap (nullptr, MappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            throw SystemException (SRC_POS);

        // Without either a child or a dump could show the secret: no pages then.
        if (madvise (pages, MappedSize, MADV_WIPEONFORK) == -1 || madvise (pages, MappedSize, MADV_DONTDUMP) == -1)
        {
            const SystemException failure (SRC_POS);
            munmap (pages, MappedSize);
            throw failure;
        }

        // Kept out of swap where the limit allows it; erased all the same.
        mlock (pages, MappedSize);
        Data = static_cast<byte*> (pages);
    }

    ForkWipedBuffer::~ForkWipedBuffer ()
    {
        Erase();
        munmap (Data, MappedSize);
    }

    void ForkWipedBuffer::Erase ()
    {
        Memory::Erase (Data, MappedSize);
    }
}
