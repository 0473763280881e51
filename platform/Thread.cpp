#include "platform/Thread.h"

#include <cerrno>
#include <ctime>

#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // The attribute object is released on every path out of Start.
        class ThreadAttributes
        {
        public:
            ThreadAttributes () : Initialized (false) { }
            ThreadAttributes (const ThreadAttributes&) = delete;
            ThreadAttributes& operator= (const ThreadAttributes&) = delete;
            ~ThreadAttributes ()
            {
                if (Initialized)
                    pthread_attr_destroy (&Attributes);
            }

            pthread_attr_t Attributes;
            bool Initialized;
        };
    }

    void Thread::Start (ThreadProcPtr procedure, void* parameter)
    {
        ThreadAttributes attributes;
        int status = pthread_attr_init (&attributes.Attributes);
        if (status != 0)
            throw SystemException (SRC_POS, status);
        attributes.Initialized = true;

        // A small default (a low stack limit of the shell) is raised to the
        // minimum; a larger one is kept.
        size_t stackSize;
        status = pthread_attr_getstacksize (&attributes.Attributes, &stackSize);
        if (status != 0)
            throw SystemException (SRC_POS, status);

        if (stackSize < MinThreadStackSize)
        {
            status = pthread_attr_setstacksize (&attributes.Attributes, MinThreadStackSize);
            if (status != 0)
                throw SystemException (SRC_POS, status);
        }

        // The handle is stored only once the thread exists.
        pthread_t handle;
        status = pthread_create (&handle, &attributes.Attributes, procedure, parameter);
        if (status != 0)
            throw SystemException (SRC_POS, status);

        SystemHandle = handle;
    }

    void Thread::Start (Functor* functor)
    {
        try
        {
            Start (FunctorEntry, functor);
        }
        catch (...)
        {
            delete functor;
            throw;
        }
    }

    void Thread::Join () const
    {
        int status = pthread_join (SystemHandle, nullptr);
        if (status != 0)
            throw SystemException (SRC_POS, status);
    }

    void Thread::Detach () const
    {
        int status = pthread_detach (SystemHandle);
        if (status != 0)
            throw SystemException (SRC_POS, status);
    }

    void Thread::Sleep (int milliSeconds)
    {
        if (milliSeconds <= 0)
            return;

        // An absolute deadline on the monotonic clock: a signal handler that
        // interrupts the sleep does not shorten it, and repeated interruptions
        // do not stretch it either.
        struct timespec deadline;
        clock_gettime (CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliSeconds / 1000;
        deadline.tv_nsec += static_cast<long> (milliSeconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }

        while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR)
        {
        }
    }

    void* Thread::FunctorEntry (void* functorArgument)
    {
        Functor* functor = static_cast<Functor*> (functorArgument);

        try
        {
            (*functor)();
        }
        catch (...)
        {
        }

        delete functor;
        return nullptr;
    }
}
