/*
 * Swaps two names again and again in a child process running as a given user, so a test can check
 * code against a path that changes under it. The constructor records the inode behind the first
 * name, maps a shared counter and forks a child. The child drops to the user and exchanges the
 * names atomically in a loop, counting each success. Stop kills and reaps the child and, when the
 * names are left exchanged, swaps them once more. The destructor stops the child and unmaps the
 * counter.
 */
#include "tests/support/NameSwapper.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Varnholde
{
    namespace
    {
        ino_t InodeOf (const std::string& path)
        {
            struct stat status;
            if (lstat (path.c_str(), &status) != 0)
                throw std::runtime_error ("lstat " + path + ": " + std::strerror (errno));
            return status.st_ino;
        }
    }

    NameSwapper::NameSwapper (uid_t user, gid_t group, const std::string& first, const std::string& second)
        : First (first), Second (second), FirstInode (InodeOf (first)), SwapCount (nullptr), Child (-1)
    {
        // An anonymous shared mapping stays shared across fork, so the parent reads the count the
        // child writes.
        void* shared = mmap (nullptr, sizeof (uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error (std::string ("mmap: ") + std::strerror (errno));
        // volatile makes every read and write go to memory, so GetSwapCount sees the child's
        // latest count instead of a cached value.
        SwapCount = static_cast<volatile uint64_t*> (shared);
        *SwapCount = 0;

        // Only system calls in the child: it is a fork of a process with threads.
        Child = fork();
        if (Child == -1)
            throw std::runtime_error (std::string ("fork: ") + std::strerror (errno));
        if (Child == 0)
        {
            // Groups, then group, then user, because once setuid drops root the groups can no
            // longer be changed. Exit status 2 marks a failed drop.
            if (setgroups (0, nullptr) != 0 || setgid (group) != 0 || setuid (user) != 0)
                _exit (2);
            for (;;)
            {
                // RENAME_EXCHANGE swaps both names in one step, so each name exists at every
                // moment. The child never leaves the loop; only a signal ends it.
                if (renameat2 (AT_FDCWD, First.c_str(), AT_FDCWD, Second.c_str(), RENAME_EXCHANGE) == 0)
                    *SwapCount = *SwapCount + 1;
            }
        }
    }

    NameSwapper::~NameSwapper ()
    {
        Stop();
        munmap (const_cast<uint64_t*> (SwapCount), sizeof (uint64_t));
    }

    void NameSwapper::Stop ()
    {
        if (Child == -1)
            return;

        // SIGKILL cannot be caught, and reaping the child means no swap can run after this point.
        kill (Child, SIGKILL);
        waitpid (Child, nullptr, 0);
        Child = -1;

        struct stat status;
        // After an even number of swaps the first name is on its own inode again; after an odd
        // number, one more exchange puts it back.
        if (lstat (First.c_str(), &status) == 0 && status.st_ino != FirstInode)
            renameat2 (AT_FDCWD, First.c_str(), AT_FDCWD, Second.c_str(), RENAME_EXCHANGE);
    }

    uint64_t NameSwapper::GetSwapCount () const
    {
        return *SwapCount;
    }
}
