#include "platform/SyncEvent.h"

#include "platform/SystemException.h"

namespace Varnholde
{
    // EventMutex is a member and is constructed before this body runs, so a
    // failing condition variable leaves the destructor of the mutex to clean up.
    SyncEvent::SyncEvent () : Signaled (false)
    {
        int status = pthread_cond_init (&SystemSyncEvent, nullptr);
        if (status != 0)
            throw SystemException (SRC_POS, status);
    }

    SyncEvent::~SyncEvent ()
    {
        pthread_cond_destroy (&SystemSyncEvent);
    }

    void SyncEvent::Signal ()
    {
        ScopeLock lock (EventMutex);
        Signaled = true;

        int status = pthread_cond_signal (&SystemSyncEvent);
        if (status != 0)
            throw SystemException (SRC_POS, status);
    }

    void SyncEvent::Wait ()
    {
        ScopeLock lock (EventMutex);

        // The loop absorbs wake-ups that came without a signal.
        while (!Signaled)
        {
            int status = pthread_cond_wait (&SystemSyncEvent, &EventMutex.SystemMutex);
            if (status != 0)
                throw SystemException (SRC_POS, status);
        }

        Signaled = false;
    }
}
