#ifndef VARNHOLDE_MAIN_APPLICATION_DEFERREDTERMINATION_H
#define VARNHOLDE_MAIN_APPLICATION_DEFERREDTERMINATION_H

#include <csignal>

namespace Varnholde
{
    // While an object lives, SIGHUP, SIGINT, SIGQUIT and SIGTERM no longer end
    // the process: they are only noted, and the work in progress checks for
    // them between its steps, so that it can undo what it has made (a
    // temporary mount, an unfinished file) or finish a request that has
    // already left the process (a mount) and tell its outcome, before the
    // program ends. The handlers that were in place come back with the
    // object's end. Objects may nest; on the main thread only.
    class DeferredTermination
    {
    public:
        DeferredTermination ();
        DeferredTermination (const DeferredTermination&) = delete;
        DeferredTermination& operator= (const DeferredTermination&) = delete;
        ~DeferredTermination ();

        static bool IsRequested ();
        // UserAbort once a signal was noted.
        static void ThrowIfRequested ();
        // Sleeps for the time given, in steps short enough to end early when
        // a signal is noted.
        static void Sleep (int milliseconds);
        // Waits until the descriptor can be read without blocking; UserAbort
        // once a signal is noted, also one that comes while waiting, so that
        // a question asked in the middle of the work can be left. Returns at
        // once while no object lives: the signal then ends the process itself.
        static void WaitForInput (int descriptor);

    private:
        struct sigaction PreviousActions[4];
    };
}

#endif
