/*
 * Delays each SyncEvent::Wait on a thread by that thread's linger time, after the real wait has
 * returned. A LingeringWait sets the time while it lives and clears it when it is destroyed.
 */
#include "tests/volume/pool/LingeringWait.h"

#include <chrono>
#include <thread>

#include "platform/SyncEvent.h"

namespace Varnholde
{
    namespace
    {
        // Kept per thread, so only waits on the constructing thread linger; zero means no delay.
        thread_local int LingerMilliseconds = 0;
    }

    void RealWait (SyncEvent* event) asm ("__real__ZN9Varnholde9SyncEvent4WaitEv");
    void WrappedWait (SyncEvent* event) asm ("__wrap__ZN9Varnholde9SyncEvent4WaitEv");

    void WrappedWait (SyncEvent* event)
    {
        RealWait (event);
        if (LingerMilliseconds > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (LingerMilliseconds));
    }

    LingeringWait::LingeringWait (int milliseconds)
    {
        LingerMilliseconds = milliseconds;
    }

    LingeringWait::~LingeringWait ()
    {
        LingerMilliseconds = 0;
    }
}
