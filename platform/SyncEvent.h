#ifndef VARNHOLDE_PLATFORM_SYNCEVENT_H
#define VARNHOLDE_PLATFORM_SYNCEVENT_H

#include <pthread.h>

#include "platform/Mutex.h"

namespace Varnholde
{
    // Auto-reset event: Wait returns once per consumed signal. A signal given
    // while nobody waits stays pending for the next Wait; signals do not count,
    // so several before one Wait are consumed by it.
    class SyncEvent
    {
    public:
        SyncEvent ();
        SyncEvent (const SyncEvent&) = delete;
        SyncEvent& operator= (const SyncEvent&) = delete;
        ~SyncEvent ();

        // Sets the flag and wakes one waiter.
        void Signal ();
        // Blocks until the flag is set, then clears it.
        void Wait ();

    private:
        bool Signaled;
        pthread_cond_t SystemSyncEvent;
        Mutex EventMutex;
    };
}

#endif
