/*
 * Intercepts SyncEvent::Wait and Signal through the linker's wrap symbols, to run one-shot actions
 * around them and to count the calls. Arming an action stores it in a thread_local slot, and the
 * next matching call on that thread takes it out and runs it. Waits are counted process-wide in an
 * atomic, because another thread reads that count; signals are counted only per thread.
 */
#include "tests/volume/pool/SyncEventWatch.h"

#include <atomic>

#include "platform/SyncEvent.h"

namespace Varnholde
{
    namespace
    {
        thread_local SyncEventWatch::Action PendingBeforeWait;
        thread_local SyncEventWatch::Action PendingAfterWait;
        thread_local SyncEventWatch::Action PendingAfterSignal;
        // Incremented before the real wait blocks, so another thread can see that a wait has begun
        // while it is still blocked.
        std::atomic<size_t> WaitCount (0);
        thread_local size_t SignalCount = 0;

        // Disarmed before it runs: the action may itself use an event.
        void RunOnce (SyncEventWatch::Action& pending)
        {
            if (!pending)
                return;
            SyncEventWatch::Action action;
            // Swapping leaves the slot empty before the action runs, so the action may also arm a
            // fresh action for the same point, and that one waits for the following call.
            action.swap (pending);
            action();
        }
    }

    void RealWait (SyncEvent* event) asm ("__real__ZN9Varnholde9SyncEvent4WaitEv");
    void WrappedWait (SyncEvent* event) asm ("__wrap__ZN9Varnholde9SyncEvent4WaitEv");
    void RealSignal (SyncEvent* event) asm ("__real__ZN9Varnholde9SyncEvent6SignalEv");
    void WrappedSignal (SyncEvent* event) asm ("__wrap__ZN9Varnholde9SyncEvent6SignalEv");

    void WrappedWait (SyncEvent* event)
    {
        RunOnce (PendingBeforeWait);
        ++WaitCount;
        RealWait (event);
        RunOnce (PendingAfterWait);
    }

    void WrappedSignal (SyncEvent* event)
    {
        RealSignal (event);
        ++SignalCount;
        RunOnce (PendingAfterSignal);
    }

    void SyncEventWatch::BeforeNextWait (const Action& action)
    {
        PendingBeforeWait = action;
    }

    void SyncEventWatch::AfterNextWait (const Action& action)
    {
        PendingAfterWait = action;
    }

    void SyncEventWatch::AfterNextSignal (const Action& action)
    {
        PendingAfterSignal = action;
    }

    size_t SyncEventWatch::WaitsBegun ()
    {
        return WaitCount.load();
    }

    size_t SyncEventWatch::SignalsOnThisThread ()
    {
        return SignalCount;
    }
}
