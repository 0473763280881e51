#ifndef VARNHOLDE_VOLUME_PASSWORDCACHE_H
#define VARNHOLDE_VOLUME_PASSWORDCACHE_H

#include <list>

#include "platform/SharedPtr.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    // The last four distinct passwords that mounted a volume in this process,
    // newest first, so that a mount without password and keyfiles can try
    // them. Kept in memory only; every entry is a private copy, wiped when
    // released (by Clear, or when the process ends). No lock: its one user,
    // the core-service proxy, calls it from one thread at a time.
    class PasswordCache
    {
    public:
        // Moves an equal entry to the front, or adds a copy there and drops
        // the oldest beyond four.
        static void Store (const VolumePassword& password);
        // Copies of the entries, newest first.
        static std::list<SharedPtr<VolumePassword> > GetPasswords ();
        static bool IsEmpty () { return Entries.empty(); }
        static void Clear () { Entries.clear(); }

        static constexpr size_t Capacity = 4;

    private:
        PasswordCache () = delete;

        static std::list<SharedPtr<VolumePassword> > Entries;
    };
}

#endif
