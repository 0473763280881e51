/*
 * Builds a recursive POSIX mutex through an attribute object that lives only during construction,
 * and turns every failing pthread status into a SystemException carrying that status.
 */
#include "platform/Mutex.h"

#include "platform/SystemException.h"

namespace Varnholde
{
    Mutex::Mutex ()
    {
        pthread_mutexattr_t attributes;
        int status = pthread_mutexattr_init (&attributes);
        if (status != 0)
            throw SystemException (SRC_POS, status);

        status = pthread_mutexattr_settype (&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (status != 0)
        {
            // The attributes are destroyed on this failure path as well, since nothing else
            // releases them once the constructor throws.
            pthread_mutexattr_destroy (&attributes);
            throw SystemException (SRC_POS, status);
        }

        status = pthread_mutex_init (&SystemMutex, &attributes);
        // Destroyed before the status check, so the attributes are released whether initialisation
        // succeeded or not.
        pthread_mutexattr_destroy (&attributes);
        if (status != 0)
            throw SystemException (SRC_POS, status);
    }

    Mutex::~Mutex ()
    {
        pthread_mutex_destroy (&SystemMutex);
    }

    void Mutex::Lock ()
    {
        int status = pthread_mutex_lock (&SystemMutex);
        if (status != 0)
            throw SystemException (SRC_POS, status);
    }

    void Mutex::Unlock ()
    {
        int status = pthread_mutex_unlock (&SystemMutex);
        if (status != 0)
            throw SystemException (SRC_POS, status);
    }
}
