#include "main/application/DeferredTermination.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "platform/PlatformExceptions.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        const int DeferredSignals[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM };

        volatile sig_atomic_t TerminationRequested = 0;
        // Objects alive; the outermost one starts with nothing noted.
        int Depth = 0;

        extern "C" void NoteTermination (int)
        {
            TerminationRequested = 1;
        }
    }

    DeferredTermination::DeferredTermination ()
    {
        static_assert (sizeof (DeferredSignals) / sizeof (DeferredSignals[0]) == sizeof (PreviousActions) / sizeof (PreviousActions[0]),
            "one saved action per signal");

        if (Depth++ == 0)
            TerminationRequested = 0;

        // Calls under way go on: the work checks the flag itself.
        struct sigaction action = { };
        action.sa_handler = NoteTermination;
        action.sa_flags = SA_RESTART;
        sigemptyset (&action.sa_mask);
        for (size_t i = 0; i < sizeof (DeferredSignals) / sizeof (DeferredSignals[0]); ++i)
            sigaction (DeferredSignals[i], &action, &PreviousActions[i]);
    }

    DeferredTermination::~DeferredTermination ()
    {
        for (size_t i = 0; i < sizeof (DeferredSignals) / sizeof (DeferredSignals[0]); ++i)
            sigaction (DeferredSignals[i], &PreviousActions[i], nullptr);
        --Depth;
    }

    bool DeferredTermination::IsRequested ()
    {
        return TerminationRequested != 0;
    }

    void DeferredTermination::ThrowIfRequested ()
    {
        if (IsRequested())
            throw UserAbort (SRC_POS);
    }

    void DeferredTermination::Sleep (int milliseconds)
    {
        const int step = 100;
        for (int slept = 0; slept < milliseconds && !IsRequested(); slept += step)
            Thread::Sleep (std::min (step, milliseconds - slept));
    }

    void DeferredTermination::WaitForInput (int descriptor)
    {
        if (Depth == 0)
            return;

        // Blocked from the check to the wait, which lets them in again at
        // once: a signal between the two still ends the wait.
        sigset_t deferred;
        sigemptyset (&deferred);
        for (int signalNumber : DeferredSignals)
            sigaddset (&deferred, signalNumber);
        sigset_t previous;
        pthread_sigmask (SIG_BLOCK, &deferred, &previous);

        while (!IsRequested())
        {
            pollfd input = { descriptor, POLLIN, 0 };
            const int result = ppoll (&input, 1, nullptr, &previous);
            // Ready, at its end, or failing: the read that follows tells which.
            if (result > 0 || (result == -1 && errno != EINTR))
                break;
        }

        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        ThrowIfRequested();
    }
}
