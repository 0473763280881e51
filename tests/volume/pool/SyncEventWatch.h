#ifndef VARNHOLDE_TESTS_VOLUME_POOL_SYNCEVENTWATCH_H
#define VARNHOLDE_TESTS_VOLUME_POOL_SYNCEVENTWATCH_H

#include <cstddef>
#include <functional>

namespace Varnholde
{
    // Lets a test act at a chosen point of one thread's SyncEvent calls, so
    // that it can order threads inside the code under test: an action armed
    // runs once, on the thread that armed it, at that thread's next call of
    // the kind (before a Wait blocks, after a Wait returns, after a Signal).
    // It also counts the Waits begun in the whole process and the Signals
    // each thread gave.
    // The test binary must be linked with --wrap for SyncEvent::Wait and
    // SyncEvent::Signal.
    class SyncEventWatch
    {
    public:
        typedef std::function<void()> Action;

        static void BeforeNextWait (const Action& action);
        static void AfterNextWait (const Action& action);
        static void AfterNextSignal (const Action& action);

        static size_t WaitsBegun ();
        static size_t SignalsOnThisThread ();

    private:
        SyncEventWatch () = delete;
    };
}

#endif
