#ifndef VARNHOLDE_CORE_SYSTEM_NOFOLLOWDIRECTORY_H
#define VARNHOLDE_CORE_SYSTEM_NOFOLLOWDIRECTORY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // A directory reached from the root one component at a time without
    // following a symbolic link, and held open: what is checked of it (its
    // owner) and what is done on it (a mount) concern that directory, even
    // when its name is given to another place in between.
    class NoFollowDirectory
    {
    public:
        // MountPointNotPermitted naming the path when it is not absolute,
        // holds "..", or one of its components is missing, no directory or a link.
        explicit NoFollowDirectory (const DirectoryPath& path);
        NoFollowDirectory (const NoFollowDirectory&) = delete;
        NoFollowDirectory& operator= (const NoFollowDirectory&) = delete;
        virtual ~NoFollowDirectory ();

        uid_t GetOwner () const;
        // A name of the open directory for a program this process starts:
        // "/proc/<pid>/fd/<n>", which leads to it and nowhere else.
        std::string GetDescriptorPath () const;

        // Unmounts the filesystem mounted on the directory the path names,
        // reached as above; the last component is not followed either. With
        // lazyWhenBusy, a filesystem still in use is detached from the tree
        // at once and let go of when its last open file closes. Given a
        // mount id (the first field of /proc/self/mountinfo), the mount found
        // there must be that one: MountPointNotPermitted otherwise, and
        // nothing is unmounted.
        static void Unmount (const DirectoryPath& mountPoint, bool lazyWhenBusy, std::optional<int> expectedMountId = std::nullopt);

        // Whether a directory on the way (given its status, and whether it is
        // the last one) may be passed.
        typedef bool (*StepCheck) (const struct stat& status, bool last);

    protected:
        // The same walk, with every directory on the way, the root and the
        // last one included, also passing the check.
        NoFollowDirectory (const DirectoryPath& path, StepCheck check);

        const DirectoryPath Path;
        int Descriptor;
        // The path as the walk took it: "/" and the components, one "/" apart.
        std::string WalkedPath;
    };
}

#endif
