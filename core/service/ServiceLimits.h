#ifndef VARNHOLDE_CORE_SERVICE_SERVICELIMITS_H
#define VARNHOLDE_CORE_SERVICE_SERVICELIMITS_H

#include <sys/types.h>

namespace Varnholde
{
    // What the elevated service starts from, whatever the user who ran sudo
    // had set, so that no limit, signal or mask of the user's ends or starves
    // root's work half done (a control record not written, a child not
    // waited for, a mount made and never recorded):
    //  - resource limits raised to what the service and the programs it
    //    starts need: file size, address space, data, processors' time,
    //    locks and processes unlimited, descriptors and locked memory at
    //    least as many as root's own defaults give, a stack of the usual
    //    size. A hard limit that root may not raise (a container may
    //    withhold the right) bounds the soft one;
    //  - no core dumps: a dump would hold passwords and keys;
    //  - every signal at its default disposition but two that are ignored:
    //    SIGPIPE, as the core ignores it for the whole process (a write to a
    //    pipe without a reader fails instead), and SIGXFSZ, so that a write
    //    past a file size limit that could not be raised fails the request
    //    instead of ending the service; an empty signal mask;
    //  - a fixed umask.
    class ServiceLimits
    {
    public:
        // Before the service reads its first request. SystemException when
        // a limit cannot be set.
        static void Apply ();

        static const mode_t Umask = 022;
    };
}

#endif
