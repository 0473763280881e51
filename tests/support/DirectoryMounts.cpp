#include "tests/support/DirectoryMounts.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

#include <gtest/gtest.h>

namespace Varnholde
{
    DirectoryMounts::~DirectoryMounts ()
    {
        // A directory that is no mount point (any more) answers EINVAL;
        // a missing one ENOENT. The bound only guards against a loop.
        for (int mount = 0; mount < 64; ++mount)
        {
            if (umount2 (Directory.c_str(), UMOUNT_NOFOLLOW) == 0)
                continue;
            if (errno == EINVAL || errno == ENOENT)
                return;

            ADD_FAILURE() << "cannot unmount " << Directory << ": " << std::strerror (errno);
            // Nothing may stay behind: the filesystem goes once it is no longer in use.
            if (umount2 (Directory.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
                return;
        }
        ADD_FAILURE() << "still mounted: " << Directory;
    }
}
