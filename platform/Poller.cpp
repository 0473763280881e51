/*
 * Keeps an ordered list of descriptors, each with the one poll event it waits for, and turns a
 * wait into poll calls over a pollfd array built afresh from that list, returning the ready
 * descriptors in list order.
 */
#include "platform/Poller.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    Poller::Poller (int descriptor1, int descriptor2, int descriptor3, int descriptor4)
    {
        // The first descriptor is added as given; only the optional ones are tested for -1.
        Descriptors.push_back (WatchedDescriptor { descriptor1, POLLIN });

        for (int descriptor : { descriptor2, descriptor3, descriptor4 })
        {
            if (descriptor != -1)
                Descriptors.push_back (WatchedDescriptor { descriptor, POLLIN });
        }
    }

    void Poller::AddWriteDescriptor (int descriptor)
    {
        Descriptors.push_back (WatchedDescriptor { descriptor, POLLOUT });
    }

    void Poller::RemoveDescriptor (int descriptor)
    {
        Descriptors.erase (std::remove_if (Descriptors.begin(), Descriptors.end(),
            [descriptor] (const WatchedDescriptor& watched) { return watched.Descriptor == descriptor; }),
            Descriptors.end());
    }

    std::list<int> Poller::WaitForData (int timeOut) const
    {
        std::vector<pollfd> entries;
        for (const WatchedDescriptor& watched : Descriptors)
            entries.push_back (pollfd { watched.Descriptor, watched.Events, 0 });

        typedef std::chrono::steady_clock Clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds (std::max (timeOut, 0));

        int remaining = timeOut;
        int readyCount;
        // A signal restarts the poll with the time left: for timeOut 1000 and a signal after 300
        // ms, the next poll waits about 700; with -1 it waits without limit again.
        while ((readyCount = poll (entries.data(), entries.size(), remaining)) == -1 && errno == EINTR)
        {
            if (timeOut >= 0)
            {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
                // An expired deadline polls once without waiting, so a set that is still idle ends
                // in TimeOut.
                remaining = static_cast<int> (std::max<decltype (left)> (left, 0));
            }
        }

        if (readyCount == -1)
            throw SystemException (SRC_POS);

        if (readyCount == 0)
            throw TimeOut (SRC_POS);

        std::list<int> ready;
        for (const pollfd& entry : entries)
        {
            // Any returned event counts, including hang-up and error, which poll reports even when
            // not asked for.
            if (entry.revents != 0)
                ready.push_back (entry.fd);
        }

        return ready;
    }
}
