/*
 * Lets a live ReportedProcessorCount dictate sched_getaffinity's answer. The wrapper reads one
 * process-wide atomic, and then either defers to the real call, fails with EINVAL, or fills the
 * set with processors 0 to count-1.
 */
#include "tests/volume/pool/ProcessorCount.h"

#include <errno.h>
#include <sched.h>

#include <atomic>
#include <climits>

namespace
{
    const long SystemAnswer = LONG_MIN;
    std::atomic<long> ReportedCount (SystemAnswer);
}

extern "C" int __real_sched_getaffinity (pid_t pid, size_t setSize, cpu_set_t* set);

extern "C" int __wrap_sched_getaffinity (pid_t pid, size_t setSize, cpu_set_t* set)
{
    const long reported = ReportedCount.load();
    if (reported == SystemAnswer)
        return __real_sched_getaffinity (pid, setSize, set);

    if (reported < 0)
    {
        errno = EINVAL;
        return -1;
    }

    // For example, a count of 3 clears the whole set and then marks processors 0, 1 and 2.
    CPU_ZERO_S (setSize, set);
    for (long processor = 0; processor < reported; ++processor)
        CPU_SET_S (static_cast<size_t> (processor), setSize, set);
    return 0;
}

namespace Varnholde
{
    ReportedProcessorCount::ReportedProcessorCount (long count)
    {
        ReportedCount.store (count);
    }

    ReportedProcessorCount::~ReportedProcessorCount ()
    {
        ReportedCount.store (SystemAnswer);
    }
}
