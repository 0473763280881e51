#ifndef VARNHOLDE_PLATFORM_FORKWIPEDBUFFER_H
#define VARNHOLDE_PLATFORM_FORKWIPEDBUFFER_H

#include "platform/PlatformBase.h"

namespace Varnholde
{
    // Bytes of a secret that a process keeps only until it has taken it in,
    // on pages of their own: a forked child receives them as zeros
    // (MADV_WIPEONFORK), a core dump leaves them out (MADV_DONTDUMP), and
    // they are erased before they are given back.
    class ForkWipedBuffer
    {
    public:
        explicit ForkWipedBuffer (size_t size);
        ForkWipedBuffer (const ForkWipedBuffer&) = delete;
        ForkWipedBuffer& operator= (const ForkWipedBuffer&) = delete;
        ~ForkWipedBuffer ();

        void Erase ();
        byte* GetData () const { return Data; }
        size_t Size () const { return DataSize; }

    private:
        byte* Data;
        size_t DataSize;
        size_t MappedSize;
    };
}

#endif
