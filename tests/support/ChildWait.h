#ifndef VARNHOLDE_TESTS_SUPPORT_CHILDWAIT_H
#define VARNHOLDE_TESTS_SUPPORT_CHILDWAIT_H

#include <sys/types.h>

namespace Varnholde
{
    // Waits at most timeoutMilliseconds for a child of this process to end:
    // its wait status, or -1 when it is not a child or has not ended by then
    // (it is left as it is).
    int WaitForChild (pid_t child, int timeoutMilliseconds);

    // The same, but a child still running then is killed and waited for
    // once more, as long again: -1 tells the caller, which reports it as its
    // own failure. A test that hangs in a child still ends.
    int WaitForChildOrKill (pid_t child, int timeoutMilliseconds);
}

#endif
