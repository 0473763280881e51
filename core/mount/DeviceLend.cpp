/*
 * Lends a mounted volume's loop device node to a user by changing its owner, and restores the node
 * later. Lend saves the node's owner, group and mode in the mount's record before changing
 * anything. Return reads that saved state back. Return with no lend recorded does nothing.
 */
#include "core/mount/DeviceLend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/CoreExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    void DeviceLend::Lend (MountRecord& record, int node, uid_t user)
    {
        struct stat status;
        if (fstat (node, &status) == -1)
            throw SystemException (SRC_POS);
        // The node is refused as another user's volume when it is not a block device, when the
        // record has no loop device, or when its device number differs.
        if (!S_ISBLK (status.st_mode) || record.LoopDevice == 0 || status.st_rdev != record.LoopDevice)
            throw VolumeOfAnotherUser (SRC_POS, FilesystemPath (record.LoopDeviceNode));

        // A device of zero means no lend is recorded. A later lend skips this block, so the saved
        // state stays the one from before the first change.
        if (record.Lent.Device == 0)
        {
            record.Lent.Device = status.st_rdev;
            record.Lent.Node = std::string (FilesystemPath (record.LoopDeviceNode));
            record.Lent.Owner = status.st_uid;
            record.Lent.Group = status.st_gid;
            record.Lent.Mode = status.st_mode & 07777;
            record.Write();
        }

        // Only the owner changes: a gid of -1 leaves the group as it is, and AT_EMPTY_PATH acts on
        // the descriptor itself.
        if (fchownat (node, "", user, static_cast<gid_t> (-1), AT_EMPTY_PATH) == -1)
            throw SystemException (SRC_POS);
    }

    void DeviceLend::Return (MountRecord& record)
    {
        if (record.Lent.Device == 0)
            return;

        const int node = open (record.Lent.Node.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (node != -1)
        {
            struct stat status;
            int result = 0;
            if (fstat (node, &status) == 0 && S_ISBLK (status.st_mode) && status.st_rdev == record.Lent.Device)
            {
                // The mode through the descriptor's own name: the node opened, not what its path leads to now.
                result = fchownat (node, "", record.Lent.Owner, record.Lent.Group, AT_EMPTY_PATH);
                if (result == 0)
                    result = chmod (("/proc/self/fd/" + std::to_string (node)).c_str(), record.Lent.Mode);
            }
            // errno is saved before close can change it, so the exception reports the fchownat or
            // chmod failure.
            const int error = errno;
            close (node);
            if (result == -1)
            {
                errno = error;
                throw SystemException (SRC_POS, record.Lent.Node);
            }
        }

        // Also reached when the node cannot be opened or no longer is the lent device; either way
        // the lend is cleared.
        record.Lent = MountRecord::LentDevice();
        record.Write();
    }
}
