/*
 * Watches /dev for loop nodes that a given user could use. A thread started in the constructor
 * takes the user's filesystem identity and groups. It then scans every /dev/loopN block node again
 * and again for owner, group and others permissions, an access list and a real open, and merges
 * the reasons it finds into a shared set under a mutex. Stop sets the atomic flag, joins the
 * thread and returns a copy of the set. The destructor calls Stop too, so the thread never
 * outlives the object.
 */
#include "tests/support/LoopNodeAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>

namespace Varnholde
{
    namespace
    {
        // The calling thread's filesystem identity and groups, and only this
        // thread's: the raw calls, not the C library's, which would change
        // every thread of the test.
        bool BecomeUserOnThisThread (uid_t user, gid_t group)
        {
            // setgroups comes first, while the thread still has the identity to change groups. It
            // replaces the supplementary groups with the single group.
            const gid_t groups[] = { group };
            if (syscall (SYS_setgroups, 1, groups) != 0)
                return false;
            syscall (SYS_setfsgid, group);
            syscall (SYS_setfsuid, user);
            // setfsuid returns the previous id instead of an error, so success is checked by
            // passing -1, which changes nothing and returns the current id.
            return static_cast<uid_t> (syscall (SYS_setfsuid, -1)) == user;
        }

        void Look (uid_t user, gid_t group, std::set<std::string>& found)
        {
            DIR* const devices = opendir ("/dev");
            if (!devices)
                return;

            while (const dirent* entry = readdir (devices))
            {
                const std::string name = entry->d_name;
                // Only names made of loop followed by one or more digits are kept, so loop-control
                // and partitions such as loop0p1 are skipped.
                if (name.compare (0, 4, "loop") != 0 || name.size() == 4 || name.find_first_not_of ("0123456789", 4) != std::string::npos)
                    continue;

                const std::string node = "/dev/" + name;
                struct stat status;
                // lstat is used, so a symbolic link named loopN is not followed and is skipped.
                if (lstat (node.c_str(), &status) != 0 || !S_ISBLK (status.st_mode))
                    continue;

                if (status.st_uid == user)
                    found.insert (node + ": owner");
                // Group and others count only when they have a read or write bit; ownership counts
                // whatever the mode is.
                if (status.st_gid == group && (status.st_mode & (S_IRGRP | S_IWGRP)) != 0)
                    found.insert (node + ": group");
                if ((status.st_mode & (S_IROTH | S_IWOTH)) != 0)
                    found.insert (node + ": others");
                // A node's mode alone is stored without an access list.
                if (lgetxattr (node.c_str(), "system.posix_acl_access", nullptr, 0) > 0)
                    found.insert (node + ": access list");

                // O_NONBLOCK keeps the open from waiting. An open that succeeds under the user's
                // identity shows access whatever the mode bits say.
                const int opened = open (node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (opened != -1)
                {
                    close (opened);
                    found.insert (node + ": opened");
                }
            }
            closedir (devices);
        }
    }

    LoopNodeAccess::LoopNodeAccess (uid_t user, gid_t group) : User (user), Group (group), Stopping (false)
    {
        // The thread starts in the body, after User, Group and Stopping are set, because Watch
        // reads all three.
        Watcher = std::thread ([this] { Watch(); });
    }

    LoopNodeAccess::~LoopNodeAccess ()
    {
        Stop();
    }

    std::set<std::string> LoopNodeAccess::Stop ()
    {
        // A second Stop, such as the one from the destructor, finds the thread no longer joinable
        // and only copies the set again.
        Stopping = true;
        if (Watcher.joinable())
            Watcher.join();
        std::lock_guard<std::mutex> lock (FoundMutex);
        return Found;
    }

    void LoopNodeAccess::Watch ()
    {
        if (!BecomeUserOnThisThread (User, Group))
        {
            std::lock_guard<std::mutex> lock (FoundMutex);
            // Failing to take the identity is recorded as a finding, so a test that expects an
            // empty set fails instead of passing unchecked.
            Found.insert ("the watch could not take the user's identity");
            return;
        }

        // At least one whole look, however soon the watch ends.
        do
        {
            // Each scan fills a local set, so the mutex is held only while the results are merged.
            std::set<std::string> found;
            Look (User, Group, found);
            {
                std::lock_guard<std::mutex> lock (FoundMutex);
                Found.insert (found.begin(), found.end());
            }
            if (!Stopping)
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        while (!Stopping);
    }

    std::set<std::string> LoopNodeAccess::FindOpenTo (uid_t user, gid_t group)
    {
        LoopNodeAccess once (user, group);
        // The loop body runs at least once, so stopping at once still gives one full scan.
        return once.Stop();
    }
}
