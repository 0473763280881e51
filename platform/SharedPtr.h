#ifndef VARNHOLDE_PLATFORM_SHAREDPTR_H
#define VARNHOLDE_PLATFORM_SHAREDPTR_H

#include "platform/PlatformBase.h"
#include "platform/SharedVal.h"

namespace Varnholde
{
    // The system's reference-counted pointer. All pointers to one object share
    // one counter with its own mutex; the release that brings the count to 0
    // deletes the object and then the counter. Copies and releases of pointers
    // to one object may run on different threads; a single SharedPtr object
    // must not be assigned on one thread while another reads it.
    //     SharedPtr<Stream> stream (new MemoryStream);
    template <class T>
    class SharedPtr
    {
    public:
        SharedPtr () : Object (nullptr), Counter (nullptr) { }

        // Takes ownership. If the counter cannot be created the object is
        // deleted and the failure passes on, so the pointer never leaks.
        explicit SharedPtr (T* pointer) : Object (nullptr), Counter (nullptr)
        {
            Counter = NewCounter (pointer);
            Object = pointer;
        }

        SharedPtr (const SharedPtr& source) : Object (source.Object), Counter (source.Counter)
        {
            if (Counter)
                Counter->Increment();
        }

        ~SharedPtr ()
        {
            Release();
        }

        // The new share is taken before the old one is released: `p = p->Next`
        // may drop the last share of the object that holds the source.
        SharedPtr& operator= (const SharedPtr& source)
        {
            if (&source == this)
                return *this;

            T* newObject = source.Object;
            SharedVal<uint64>* newCounter = source.Counter;
            if (newCounter)
                newCounter->Increment();

            Release();
            Object = newObject;
            Counter = newCounter;
            return *this;
        }

        void Reset ()
        {
            Release();
        }

        // The new counter is made before the old object is released, so a
        // failure leaves this pointer as it was (and deletes the new object).
        void Reset (T* pointer)
        {
            SharedVal<uint64>* newCounter = NewCounter (pointer);
            Release();
            Object = pointer;
            Counter = newCounter;
        }

        T* get () const { return Object; }
        T& operator* () const { return *Object; }
        T* operator-> () const { return Object; }
        explicit operator bool () const { return Object != nullptr; }
        bool IsNull () const { return Object == nullptr; }

    private:
        static SharedVal<uint64>* NewCounter (T* pointer)
        {
            try
            {
                return new SharedVal<uint64> (1);
            }
            catch (...)
            {
                delete pointer;
                throw;
            }
        }

        // Only the value returned by the decrement decides, so of several
        // holders releasing at once exactly one deletes.
        void Release ()
        {
            if (!Counter)
                return;

            if (Counter->Decrement() == 0)
            {
                delete Object;
                delete Counter;
            }

            Object = nullptr;
            Counter = nullptr;
        }

        T* Object;
        SharedVal<uint64>* Counter;
    };

    // A new object made from one constructor argument, in a new SharedPtr:
    //     SharedPtr<Keyfile> keyfile = MakeShared<Keyfile> (path);
    template <class T, class A>
    SharedPtr<T> MakeShared (const A& argument)
    {
        return SharedPtr<T> (new T (argument));
    }
}

#endif
