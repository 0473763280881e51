#ifndef VARNHOLDE_TESTS_SUPPORT_NAMESWAPPER_H
#define VARNHOLDE_TESTS_SUPPORT_NAMESWAPPER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Varnholde
{
    // A user swapping two names of a directory of the user's, as fast as it
    // can (renameat2 with RENAME_EXCHANGE), in a child process of the test
    // that acts as that user, until the object stops it: what root looks up
    // by one of the names is, from one moment to the next, what the other
    // named. Stopping leaves each name where it stood at the start.
    class NameSwapper
    {
    public:
        NameSwapper (uid_t user, gid_t group, const std::string& first, const std::string& second);
        NameSwapper (const NameSwapper&) = delete;
        NameSwapper& operator= (const NameSwapper&) = delete;
        ~NameSwapper ();

        // Kills and reaps the child, then swaps back once if needed.
        void Stop ();
        // Exchanges made so far.
        uint64_t GetSwapCount () const;

    private:
        const std::string First;
        const std::string Second;
        ino_t FirstInode;
        volatile uint64_t* SwapCount;
        pid_t Child;
    };
}

#endif
