/*
 * Applies both core-dump barriers; a failing call throws SystemException.
 */
#include "platform/CoreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/SystemException.h"

namespace Varnholde
{
    void ForbidCoreDumps ()
    {
        // The hard limit is zero too, so an unprivileged process cannot raise it again.
        const rlimit noCore = { 0, 0 };
        if (setrlimit (RLIMIT_CORE, &noCore) == -1)
            throw SystemException (SRC_POS);

        if (prctl (PR_SET_DUMPABLE, 0, 0, 0, 0) == -1)
            throw SystemException (SRC_POS);
    }
}
