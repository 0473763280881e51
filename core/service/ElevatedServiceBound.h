#ifndef VARNHOLDE_CORE_SERVICE_ELEVATEDSERVICEBOUND_H
#define VARNHOLDE_CORE_SERVICE_ELEVATEDSERVICEBOUND_H

#include <cstddef>
#include <string>

namespace Varnholde
{
    // How many elevated services one user may have root keep at once: a
    // service lives as long as the user's program holds its input, and
    // each holds memory and processes of root's. Counted from what the
    // kernel shows of each process, which a user cannot make up: processes
    // of root's that run this program's file as the elevated service, for
    // the same user who ran sudo. This process counts itself, so that of
    // several that start at once, the last to look sees all the others.
    class ElevatedServiceBound
    {
    public:
        static constexpr size_t MaxServicesPerUser = 8;

        // The sentence that refuses one more elevated service for the user
        // who ran sudo; empty while there is room, and for root.
        static std::string Check ();

    private:
        ElevatedServiceBound () = delete;
    };
}

#endif
