#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNTTABLE_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNTTABLE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace Varnholde
{
    // One line of the kernel's mount table.
    struct MountTableEntry
    {
        std::string Device;
        std::string MountPoint;
        std::string Type;
        std::string Options;
    };

    // The kernel's mount table as the calling process sees it, in its order,
    // for tests that check mounts as the system sees them rather than as the
    // program reports them.
    std::vector<MountTableEntry> ReadMountTable ();

    // What the mount table says of one directory.
    bool IsMountPoint (const std::string& directory);
    // The same as the process sees it, in its mount namespace.
    bool IsMountPointOf (pid_t process, const std::string& directory);
    // The options of the filesystem mounted on the directory; empty when none is.
    std::string MountOptionsOf (const std::string& directory);
}

#endif
