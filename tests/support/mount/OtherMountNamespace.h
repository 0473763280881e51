#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_OTHERMOUNTNAMESPACE_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_OTHERMOUNTNAMESPACE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace Varnholde
{
    // A process in a private mount namespace of its own, made when the
    // object is made: it holds a copy of every mount there was, as a
    // container or a service with a private /tmp started meanwhile does,
    // and keeps whatever is mounted in it later. Of the volumes, only the
    // test's own are copied (those served from under its temporary
    // directory): others' go from the copy at once, so that it never holds
    // a volume of a test running beside. It waits until it is killed; the
    // object kills and reaps it, also after a failed test.
    class OtherMountNamespace
    {
    public:
        explicit OtherMountNamespace (const std::string& ownTempDirectory);
        OtherMountNamespace (const OtherMountNamespace&) = delete;
        OtherMountNamespace& operator= (const OtherMountNamespace&) = delete;
        ~OtherMountNamespace ();

        pid_t GetProcess () const { return Process; }
        // Whether something is mounted at the directory as the namespace sees it.
        bool HasMountAt (const std::string& directory) const;
        // nsenter's arguments, to be followed by a command, that run the
        // command in the namespace.
        std::vector<std::string> GetEnterCommand () const;

        // "mnt:[inode]" of the process's mount namespace; empty for a process gone.
        static std::string MountNamespaceOf (pid_t process);

    private:
        pid_t Process;
    };
}

#endif
