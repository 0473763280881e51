#ifndef VARNHOLDE_PLATFORM_COREDUMPS_H
#define VARNHOLDE_PLATFORM_COREDUMPS_H

namespace Varnholde
{
    // Makes the calling process one that never dumps core, whatever the
    // caller's shell allows: not dumpable (which also keeps other processes
    // of the same user from tracing it or reading its memory), and a core
    // size limit of zero, soft and hard, for a system whose dump handler
    // takes non-dumpable processes too. Forks inherit both; a program it
    // executes gets the limit only. Call it before any secret is read.
    void ForbidCoreDumps ();
}

#endif
