/*
 * Saves the thread's affinity mask on construction, narrows it to the lowest-numbered count
 * processors it was allowed, and restores the saved mask on destruction.
 */
#include "tests/support/PinnedThread.h"

namespace Varnholde
{
    PinnedThread::PinnedThread (size_t count)
    {
        sched_getaffinity (0, sizeof (Original), &Original);
        cpu_set_t pinned;
        CPU_ZERO (&pinned);
        // Walks processor numbers upward; with fewer allowed processors than count, all of them
        // are kept.
        for (size_t processor = 0, taken = 0; processor < CPU_SETSIZE && taken < count; ++processor)
        {
            if (CPU_ISSET (processor, &Original))
            {
                CPU_SET (processor, &pinned);
                ++taken;
            }
        }
        sched_setaffinity (0, sizeof (pinned), &pinned);
    }

    PinnedThread::~PinnedThread ()
    {
        sched_setaffinity (0, sizeof (Original), &Original);
    }

    size_t PinnedThread::UsableProcessors ()
    {
        cpu_set_t usable;
        sched_getaffinity (0, sizeof (usable), &usable);
        return static_cast<size_t> (CPU_COUNT (&usable));
    }
}
