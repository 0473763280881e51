#ifndef VARNHOLDE_TESTS_VOLUME_POOL_LINGERINGWAIT_H
#define VARNHOLDE_TESTS_VOLUME_POOL_LINGERINGWAIT_H

namespace Varnholde
{
    // While one lives, every SyncEvent::Wait of the thread that made it
    // lingers that many milliseconds after the event came, so that a test
    // can act between a wake-up and what the woken thread does next. The
    // test binary must be linked with --wrap for SyncEvent::Wait.
    class LingeringWait
    {
    public:
        explicit LingeringWait (int milliseconds);
        LingeringWait (const LingeringWait&) = delete;
        LingeringWait& operator= (const LingeringWait&) = delete;
        ~LingeringWait ();
    };
}

#endif
