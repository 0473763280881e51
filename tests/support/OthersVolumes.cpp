/*
 * Finds mounts that belong to volumes others mounted, reading the mount table once and scanning it
 * twice: first for fuse.varnholde servers outside the test's own temporary directory, then for any
 * mount whose loop device is backed by a file under one of those servers. DetachOthersVolumeCopies
 * lazily unmounts each result in the calling process's namespace, using TMPDIR or else /tmp as the
 * own directory.
 */
#include "tests/support/OthersVolumes.h"

#include <sys/mount.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/MountTable.h"

namespace Varnholde
{
    namespace
    {
        bool IsUnder (const std::string& path, const std::string& directory)
        {
            // Requires the path to start with the directory plus a slash, so "/tmp/ab" is not
            // under "/tmp/a"; an empty directory matches nothing, so then no server counts as the
            // test's own.
            return !directory.empty() && path.compare (0, directory.size() + 1, directory + "/") == 0;
        }

        // The file a loop device is bound to; empty for anything else.
        std::string LoopBackingFile (const std::string& device)
        {
            const std::string prefix = "/dev/loop";
            if (device.compare (0, prefix.size(), prefix) != 0)
                return std::string();
            std::string backingFile;
            // substr (5) drops "/dev/", so "/dev/loop3" reads /sys/block/loop3/loop/backing_file;
            // an unreadable file leaves the result empty.
            std::getline (std::ifstream ("/sys/block/" + device.substr (5) + "/loop/backing_file"), backingFile);
            return backingFile;
        }
    }

    std::vector<std::string> ListOthersVolumeMounts (const std::string& ownTempDirectory)
    {
        const std::vector<MountTableEntry> mounts = ReadMountTable();

        std::vector<std::string> othersServers;
        for (const MountTableEntry& mount : mounts)
        {
            if (mount.Type == "fuse.varnholde" && !IsUnder (mount.MountPoint, ownTempDirectory))
                othersServers.push_back (mount.MountPoint);
        }

        std::vector<std::string> othersMounts;
        for (const MountTableEntry& mount : mounts)
        {
            const std::string backingFile = LoopBackingFile (mount.Device);
            for (const std::string& server : othersServers)
            {
                if (IsUnder (backingFile, server))
                    othersMounts.push_back (mount.MountPoint);
            }
        }
        // Servers go last, after the mounts made from their images, so the detaching loop handles
        // those first.
        othersMounts.insert (othersMounts.end(), othersServers.begin(), othersServers.end());
        return othersMounts;
    }

    void DetachOthersVolumeCopies (const std::string& ownTempDirectory)
    {
        for (const std::string& mountPoint : ListOthersVolumeMounts (ownTempDirectory))
            umount2 (mountPoint.c_str(), MNT_DETACH);
    }

    void DetachOthersVolumeCopies ()
    {
        const char* const tempDirectory = std::getenv ("TMPDIR");
        DetachOthersVolumeCopies (tempDirectory ? tempDirectory : "/tmp");
    }
}
