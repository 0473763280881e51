#ifndef VARNHOLDE_PLATFORM_PROCESSSTARTUP_H
#define VARNHOLDE_PLATFORM_PROCESSSTARTUP_H

namespace Varnholde
{
    // What every process of the system sets up first (the core's constructor
    // calls it):
    //  - SIGPIPE ignored, so that writing to a pipe whose reader has gone fails
    //    with EPIPE instead of ending the process;
    //  - the C library's locale taken from the environment, or "en_US.UTF-8"
    //    when the environment's cannot be set or is plain "C", so that paths
    //    and texts convert between narrow and wide strings.
    void InitializeProcess ();
}

#endif
