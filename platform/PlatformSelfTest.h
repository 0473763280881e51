#ifndef VARNHOLDE_PLATFORM_PLATFORMSELFTEST_H
#define VARNHOLDE_PLATFORM_PLATFORMSELFTEST_H

#include "platform/Mutex.h"
#include "platform/SharedPtr.h"
#include "platform/SyncEvent.h"

namespace Varnholde
{
    // Checks on demand that the platform layer works on the machine at hand:
    // exceptions across a rethrow, type identification, number and string
    // conversions, shared pointers and for-each, string streams, the
    // serializer with serialisable objects and lists, threads with a mutex
    // and a sync event. The user interface's test command runs it before the
    // algorithm self tests, from one thread at a time.
    //
    // A failed check throws TestFailed with its position; an exception of the
    // code under test passes through unchanged.
    class PlatformSelfTest
    {
    public:
        // False when a rethrown exception was not caught as an Exception;
        // otherwise true, or a failure thrown by one of the later checks.
        static bool TestAll ();
        static void SerializerTest ();
        static void ThreadTest ();

    protected:
        class RttiTestBase
        {
        public:
            virtual ~RttiTestBase () { }
        };

        class RttiTest : public RttiTestBase
        {
        };

        // Shared by the test thread and the three threads of a ThreadTest run.
        struct ThreadTestData
        {
            SharedPtr<int> Counter;   // threads started and not yet woken
            Mutex CounterMutex;
            SyncEvent WakeEvent;      // each signal wakes one waiting thread
        };

        static void* ThreadTestProc (void* parameter);

        static bool ExceptionCaught;
        static ThreadTestData ThreadTestShared;

    private:
        PlatformSelfTest () = delete;
    };
}

#endif
