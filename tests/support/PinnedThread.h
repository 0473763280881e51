#ifndef VARNHOLDE_TESTS_SUPPORT_PINNEDTHREAD_H
#define VARNHOLDE_TESTS_SUPPORT_PINNEDTHREAD_H

#include <sched.h>

#include <cstddef>

namespace Varnholde
{
    // Restricts the calling thread to the first count processors it may
    // use, for as long as it lives; threads it starts meanwhile inherit that.
    class PinnedThread
    {
    public:
        explicit PinnedThread (size_t count);
        PinnedThread (const PinnedThread&) = delete;
        PinnedThread& operator= (const PinnedThread&) = delete;
        ~PinnedThread ();

        // How many processors the calling thread may use now.
        static size_t UsableProcessors ();

    private:
        cpu_set_t Original;
    };
}

#endif
