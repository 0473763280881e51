#ifndef VARNHOLDE_PLATFORM_MUTEX_H
#define VARNHOLDE_PLATFORM_MUTEX_H

#include <pthread.h>

namespace Varnholde
{
    // The system's only lock: a recursive POSIX mutex. A thread may lock it
    // again; it is free after as many Unlock as Lock calls. Failures throw
    // SystemException with the pthread function's result as ErrorCode.
    class Mutex
    {
    public:
        Mutex ();
        Mutex (const Mutex&) = delete;
        Mutex& operator= (const Mutex&) = delete;
        ~Mutex ();

        void Lock ();
        void Unlock ();

    private:
        // A condition variable waits with the mutex itself.
        friend class SyncEvent;

        pthread_mutex_t SystemMutex;
    };

    // Holds a mutex for the rest of a block, also when an exception leaves it:
    //     ScopeLock lock (QueueMutex);
    class ScopeLock
    {
    public:
        explicit ScopeLock (Mutex& mutex) : ScopeMutex (mutex) { mutex.Lock(); }
        ScopeLock (const ScopeLock&) = delete;
        ScopeLock& operator= (const ScopeLock&) = delete;
        ~ScopeLock () { ScopeMutex.Unlock(); }

    private:
        Mutex& ScopeMutex;
    };
}

#endif
