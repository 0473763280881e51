#include "tests/volume/pool/ProcessorCount.h"

#include <atomic>
#include <climits>

#include <unistd.h>

namespace
{
    const long MachineAnswer = LONG_MIN;
    std::atomic<long> ReportedCount (MachineAnswer);
}

extern "C" long __real_sysconf (int name);

extern "C" long __wrap_sysconf (int name)
{
    const long reported = ReportedCount.load();
    if (name == _SC_NPROCESSORS_ONLN && reported != MachineAnswer)
        return reported;
    return __real_sysconf (name);
}

namespace Varnholde
{
    ReportedProcessorCount::ReportedProcessorCount (long count)
    {
        ReportedCount.store (count);
    }

    ReportedProcessorCount::~ReportedProcessorCount ()
    {
        ReportedCount.store (MachineAnswer);
    }
}
