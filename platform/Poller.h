#ifndef VARNHOLDE_PLATFORM_POLLER_H
#define VARNHOLDE_PLATFORM_POLLER_H

#include <list>
#include <vector>

namespace Varnholde
{
    // A set of descriptors to wait on, in a fixed order. A descriptor counts
    // as ready when a read (for a write descriptor: a write) would not block:
    // it has data, or its other end is gone, so that the next read returns
    // the end of the data (0) or an error. A reader removes a descriptor
    // whose end it has seen; otherwise every wait returns it at once again.
    class Poller
    {
    public:
        // Watches the first descriptor for reading, and each of the others
        // that is not -1.
        explicit Poller (int descriptor1, int descriptor2 = -1, int descriptor3 = -1, int descriptor4 = -1);
        virtual ~Poller () { }

        // Watches a descriptor for room to write, after the others.
        void AddWriteDescriptor (int descriptor);
        void RemoveDescriptor (int descriptor);
        bool IsEmpty () const { return Descriptors.empty(); }

        // The ready descriptors, in the poller's order. TimeOut when none
        // became ready within timeOut milliseconds (-1: no limit); an empty
        // set just waits out the time. A signal does not cut the wait short.
        // SystemException when the system cannot wait.
        std::list<int> WaitForData (int timeOut) const;

    private:
        struct WatchedDescriptor
        {
            int Descriptor;
            short Events;
        };

        std::vector<WatchedDescriptor> Descriptors;
    };
}

#endif
