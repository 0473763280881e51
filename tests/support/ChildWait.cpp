/*
 * Polls waitpid without blocking every 10 ms until the child ends or the deadline passes. The
 * killing variant sends SIGKILL after a timeout and reaps the child with a second wait of the same
 * length.
 */
#include "tests/support/ChildWait.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Varnholde
{
    int WaitForChild (pid_t child, int timeoutMilliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMilliseconds);
        for (;;)
        {
            int status = 0;
            // With WNOHANG, the result is 0 while the child still runs.
            const pid_t result = waitpid (child, &status, WNOHANG);
            if (result == child)
                return status;
            // An interrupted call is tried again. Any other error, such as a pid that is not a
            // child, gives -1 at once.
            if (result == -1 && errno != EINTR)
                return -1;
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    int WaitForChildOrKill (pid_t child, int timeoutMilliseconds)
    {
        const int status = WaitForChild (child, timeoutMilliseconds);
        if (status != -1)
            return status;

        kill (child, SIGKILL);
        // The second wait reaps the killed child so no zombie stays behind. Its result is ignored,
        // and the caller still gets -1.
        WaitForChild (child, timeoutMilliseconds);
        return -1;
    }
}
