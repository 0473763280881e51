#ifndef VARNHOLDE_TESTS_VOLUME_POOL_PROCESSORCOUNT_H
#define VARNHOLDE_TESTS_VOLUME_POOL_PROCESSORCOUNT_H

namespace Varnholde
{
    // While one lives, sched_getaffinity in the code under test answers
    // that the process may run on count processors (-1: the query fails);
    // the system's answer comes back when it goes. The test binary must be
    // linked with --wrap=sched_getaffinity.
    class ReportedProcessorCount
    {
    public:
        explicit ReportedProcessorCount (long count);
        ReportedProcessorCount (const ReportedProcessorCount&) = delete;
        ReportedProcessorCount& operator= (const ReportedProcessorCount&) = delete;
        ~ReportedProcessorCount ();
    };
}

#endif
