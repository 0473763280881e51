/*
 * Two flags at file scope are shared by every object and the static calls: an object's life sets
 * Deferring, and Hold records a signal only while it is set.
 */
#include "main/InterruptDeferral.h"

#include <csignal>

namespace Varnholde
{
    namespace
    {
        volatile sig_atomic_t Deferring = 0;
        volatile sig_atomic_t PendingSignal = 0;
    }

    InterruptDeferral::InterruptDeferral ()
    {
        // Cleared first, so a signal held under an earlier object is not reported for this one.
        PendingSignal = 0;
        Deferring = 1;
    }

    InterruptDeferral::~InterruptDeferral ()
    {
        Deferring = 0;
    }

    bool InterruptDeferral::Hold (int signalNumber)
    {
        if (!Deferring)
            return false;

        PendingSignal = signalNumber;
        return true;
    }

    bool InterruptDeferral::IsInterruptPending ()
    {
        return PendingSignal != 0;
    }
}
