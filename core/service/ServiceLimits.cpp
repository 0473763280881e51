#include "core/service/ServiceLimits.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Each resource with the least the service wants it to allow; a limit
        // that is higher already stays.
        const struct
        {
            int Resource;
            rlim_t Least;
        } RaisedLimits[] = {
            { RLIMIT_FSIZE, RLIM_INFINITY },
            { RLIMIT_AS, RLIM_INFINITY },
            { RLIMIT_DATA, RLIM_INFINITY },
            { RLIMIT_CPU, RLIM_INFINITY },
            { RLIMIT_LOCKS, RLIM_INFINITY },
            { RLIMIT_NPROC, RLIM_INFINITY },
            { RLIMIT_NOFILE, 65536 },
            { RLIMIT_MEMLOCK, 64 << 20 },
        };

        // Exactly this, where the hard limit allows: neither one that starves
        // the service nor one so large that the kernel lays its memory out
        // the old way.
        const rlim_t StackLimit = 8 << 20;

        bool IsAtLeast (rlim_t limit, rlim_t least)
        {
            return limit == RLIM_INFINITY || (least != RLIM_INFINITY && limit >= least);
        }

        struct rlimit GetLimit (int resource)
        {
            struct rlimit limit;
            if (getrlimit (resource, &limit) == -1)
                throw SystemException (SRC_POS);
            return limit;
        }

        void SetLimit (int resource, const struct rlimit& limit)
        {
            if (setrlimit (resource, &limit) == -1)
                throw SystemException (SRC_POS);
        }

        // The hard limit up to what is wanted where root may raise it (a
        // container may withhold that right), then the soft one as far as
        // the hard one allows.
        void SetSoftLimit (int resource, rlim_t wanted, bool lowerToo)
        {
            struct rlimit limit = GetLimit (resource);
            const struct rlimit raisedHard { limit.rlim_cur, wanted };
            if (!IsAtLeast (limit.rlim_max, wanted) && setrlimit (resource, &raisedHard) == 0)
                limit.rlim_max = wanted;

            if (!IsAtLeast (limit.rlim_cur, wanted) || lowerToo)
                limit.rlim_cur = IsAtLeast (limit.rlim_max, wanted) ? wanted : limit.rlim_max;
            SetLimit (resource, limit);
        }
    }

    void ServiceLimits::Apply ()
    {
        for (const auto& raised : RaisedLimits)
            SetSoftLimit (raised.Resource, raised.Least, false);
        SetSoftLimit (RLIMIT_STACK, StackLimit, true);
        SetLimit (RLIMIT_CORE, rlimit { 0, 0 });

        // A disposition the user set to ignore survives exec; handlers do not.
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        {
            if (signalNumber != SIGKILL && signalNumber != SIGSTOP)
                signal (signalNumber, signalNumber == SIGPIPE || signalNumber == SIGXFSZ ? SIG_IGN : SIG_DFL);
        }

        sigset_t none;
        sigemptyset (&none);
        if (sigprocmask (SIG_SETMASK, &none, nullptr) == -1)
            throw SystemException (SRC_POS);

        umask (Umask);
    }
}
