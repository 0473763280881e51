/*
 * Counts signals under a mutex and lets a thread block on the condition variable until the count
 * reaches its target. A wait that runs past Bound ends the whole test process.
 */
#include "tests/support/BoundedEvent.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace Varnholde
{
    BoundedEvent::BoundedEvent (const std::string& awaited) : Awaited (awaited), Count (0)
    {
    }

    void BoundedEvent::Signal ()
    {
        {
            std::lock_guard<std::mutex> lock (CountMutex);
            ++Count;
        }
        // notify_all runs after the lock is released, so waiters with different targets each check
        // again.
        CountChanged.notify_all();
    }

    void BoundedEvent::WaitFor (size_t signalCount)
    {
        std::unique_lock<std::mutex> lock (CountMutex);
        // The predicate form also covers signals that came before the wait began, and it ignores
        // spurious wake-ups.
        if (CountChanged.wait_for (lock, Bound, [&] { return Count >= signalCount; }))
            return;

        ADD_FAILURE() << "waited " << Bound.count() << " s for " << Awaited << ": "
            << Count << " of " << signalCount << " signals came; ending the test process";
        std::fflush (stdout);
        std::fflush (stderr);
        // _Exit runs no destructors, which keeps blocked threads from using destroyed objects. It
        // also does not flush stdio, which is why both streams are flushed first.
        std::_Exit (EXIT_FAILURE);
    }
}
