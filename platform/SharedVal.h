#ifndef VARNHOLDE_PLATFORM_SHAREDVAL_H
#define VARNHOLDE_PLATFORM_SHAREDVAL_H

#include "platform/Mutex.h"

namespace Varnholde
{
    // A small value shared between threads: every read and change happens
    // under the value's own recursive mutex.
    template <class T>
    class SharedVal
    {
    public:
        SharedVal () { }
        explicit SharedVal (T value) : Value (value) { }
        SharedVal (const SharedVal&) = delete;
        SharedVal& operator= (const SharedVal&) = delete;
        virtual ~SharedVal () { }

        T Get () const
        {
            ScopeLock lock (ValueMutex);
            return Value;
        }

        void Set (T value)
        {
            ScopeLock lock (ValueMutex);
            Value = value;
        }

        // Both return the new value, read under the same lock as the change.
        T Increment ()
        {
            ScopeLock lock (ValueMutex);
            return ++Value;
        }

        T Decrement ()
        {
            ScopeLock lock (ValueMutex);
            return --Value;
        }

    protected:
        T Value;
        mutable Mutex ValueMutex;
    };
}

#endif
