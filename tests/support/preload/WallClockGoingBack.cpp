// Loaded ahead of a program (LD_PRELOAD) that is to meet a system clock set
// back while it runs: each read of the time of day is one second earlier
// than the one before. Every other clock, the monotonic one among them,
// reads as it is.

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace
{
    timespec ReadClock (clockid_t clock)
    {
        timespec value {};
        syscall (SYS_clock_gettime, clock, &value);
        return value;
    }

    time_t EarlierThanTheReadBefore ()
    {
        static const time_t firstRead = ReadClock (CLOCK_REALTIME).tv_sec;
        static std::atomic<time_t> reads (0);
        return firstRead - ++reads;
    }
}

extern "C" int clock_gettime (clockid_t clock, timespec* value) __THROW
{
    if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)
        return static_cast<int> (syscall (SYS_clock_gettime, clock, value));

    value->tv_sec = EarlierThanTheReadBefore();
    value->tv_nsec = 0;
    return 0;
}

extern "C" int gettimeofday (timeval* value, void*) __THROW
{
    value->tv_sec = EarlierThanTheReadBefore();
    value->tv_usec = 0;
    return 0;
}

extern "C" time_t time (time_t* value) __THROW
{
    const time_t now = EarlierThanTheReadBefore();
    if (value)
        *value = now;
    return now;
}
