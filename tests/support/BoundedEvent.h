#ifndef VARNHOLDE_TESTS_SUPPORT_BOUNDEDEVENT_H
#define VARNHOLDE_TESTS_SUPPORT_BOUNDEDEVENT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace Varnholde
{
    // Orders a test's threads without sleeps: threads signal the event, and a
    // thread waits until it has been signalled a number of times in all.
    // Every wait is bounded. A wait that runs out fails the test and ends the
    // test process at once: the threads that did not signal may be blocked
    // for good while they still use the test's objects, so the test can
    // neither join them nor go on without them.
    class BoundedEvent
    {
    public:
        // What is awaited, for the failure message: "both workers to hold a fragment".
        explicit BoundedEvent (const std::string& awaited);
        BoundedEvent (const BoundedEvent&) = delete;
        BoundedEvent& operator= (const BoundedEvent&) = delete;

        void Signal ();
        void WaitFor (size_t signalCount = 1);

        // Far beyond any wait of a working test, also under the sanitizers on
        // a loaded two-processor machine; below every suite's time-out.
        static constexpr std::chrono::seconds Bound { 10 };

    private:
        const std::string Awaited;
        std::mutex CountMutex;
        std::condition_variable CountChanged;
        size_t Count;
    };
}

#endif
