#ifndef VARNHOLDE_TESTS_VOLUME_POOL_PROCESSORCOUNT_H
#define VARNHOLDE_TESTS_VOLUME_POOL_PROCESSORCOUNT_H

namespace Varnholde
{
    // While one lives, sysconf (_SC_NPROCESSORS_ONLN) in the code under test
    // answers count (-1: the query fails); the machine's answer comes back
    // when it goes. The test binary must be linked with --wrap=sysconf.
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
