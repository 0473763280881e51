#ifndef VARNHOLDE_MAIN_INTERRUPTDEFERRAL_H
#define VARNHOLDE_MAIN_INTERRUPTDEFERRAL_H

namespace Varnholde
{
    // While an object lives, a terminating signal (Ctrl+C, a hangup, kill)
    // is held rather than acted on: a request that changes the system (a
    // mount) must end with a result the user is told, not be cut off after
    // it has left the process. One at a time, on the main thread.
    class InterruptDeferral
    {
    public:
        InterruptDeferral ();
        InterruptDeferral (const InterruptDeferral&) = delete;
        InterruptDeferral& operator= (const InterruptDeferral&) = delete;
        ~InterruptDeferral ();

        // Async-signal-safe, for the signal handler: true when the signal
        // has been held for later.
        static bool Hold (int signalNumber);
        // Whether a signal was held since the last object was made.
        static bool IsInterruptPending ();
    };
}

#endif
