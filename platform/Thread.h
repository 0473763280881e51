#ifndef VARNHOLDE_PLATFORM_THREAD_H
#define VARNHOLDE_PLATFORM_THREAD_H

#include <cstddef>
#include <pthread.h>

#include "platform/Functor.h"

namespace Varnholde
{
    // A POSIX thread, started once and joined at most once. Destroying the
    // object neither joins nor stops the thread: one that is not joined runs
    // on and ends by returning from its procedure.
    //
    //     SharedPtr<Thread> worker (new Thread);
    //     worker->Start (new WorkerFunctor (...));   // the thread owns the functor
    //     ...
    //     worker->Join();
    //
    // Failures throw SystemException whose ErrorCode is the result of the
    // failing pthread function.
    class Thread
    {
    public:
        typedef void* (*ThreadProcPtr) (void* parameter);

        Thread () : SystemHandle () { }
        Thread (const Thread&) = delete;
        Thread& operator= (const Thread&) = delete;
        virtual ~Thread () { }

        // Runs procedure (parameter). A procedure catches its own exceptions:
        // none may leave a thread.
        void Start (ThreadProcPtr procedure, void* parameter = nullptr);
        // Runs the functor through FunctorEntry; the new thread deletes it.
        // When no thread can be started the functor is deleted here before
        // the failure is thrown, so it is never the caller's to release.
        void Start (Functor* functor);
        // Waits until the thread has ended; its result is discarded.
        void Join () const;
        // Nobody will join the thread: the system releases it when it ends.
        void Detach () const;

        // Suspends the calling thread for at least that many milliseconds,
        // also when a signal arrives meanwhile; 0 or less returns at once.
        static void Sleep (int milliSeconds);

        // The procedure behind Start (Functor*): calls the functor, discards
        // every exception it throws (a functor that must report a failure
        // stores it where its owner looks), then deletes it.
        static void* FunctorEntry (void* functor);

        // Threads get at least this much stack, whatever the process default.
        static constexpr size_t MinThreadStackSize = 1024 * 1024;

    protected:
        pthread_t SystemHandle;
    };
}

#endif
