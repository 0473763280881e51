/*
 * Accepts a directory as a user's mount point only when the NoFollowDirectory base has opened it,
 * its owner is the given user, and fstatfs reports one of the listed filesystem type numbers for
 * it; otherwise construction throws MountPointNotPermitted.
 */
#include "core/system/UserMountDirectory.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include "core/CoreExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Filesystems of files: the list fusermount keeps for the mount
        // points of users. Everything else is refused.
        const unsigned long OrdinaryFilesystemTypes[] = {
            0x61756673 /* aufs */, AUTOFS_SUPER_MAGIC, 0xCA451A4E /* bcachefs */, BTRFS_SUPER_MAGIC, CEPH_SUPER_MAGIC,
            CIFS_SUPER_MAGIC, ECRYPTFS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, EXT4_SUPER_MAGIC, F2FS_SUPER_MAGIC, FUSE_SUPER_MAGIC,
            0x01161970 /* gfs2 */, 0x47504653 /* gpfs */, 0x482B /* hfsplus */, JFFS2_SUPER_MAGIC, 0x3153464A /* jfs */,
            0x0BD00BD0 /* lustre */, MSDOS_SUPER_MAGIC, NFS_SUPER_MAGIC, NILFS_SUPER_MAGIC, 0x5346544E /* ntfs */,
            0x7366746E /* ntfs3 */, AFS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC, RAMFS_MAGIC, REISERFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
            SQUASHFS_MAGIC, TMPFS_MAGIC, 0x24051905 /* ubifs */, XFS_SUPER_MAGIC, 0x2FC12FC1 /* zfs */,
        };

        bool IsOrdinaryFilesystem (int directory)
        {
            struct statfs filesystem;
            // A failing fstatfs counts as not ordinary, so a directory whose filesystem type
            // cannot be read is refused.
            if (fstatfs (directory, &filesystem) == -1)
                return false;

            for (const unsigned long type : OrdinaryFilesystemTypes)
            {
                // The cast makes the comparison unsigned, so a magic number with its top bit set
                // still matches where long has 32 bits and f_type holds it as a negative value.
                if (static_cast<unsigned long> (filesystem.f_type) == type)
                    return true;
            }
            return false;
        }
    }

    UserMountDirectory::UserMountDirectory (const DirectoryPath& path, uid_t userId) : NoFollowDirectory (path)
    {
        // The filesystem is checked through the descriptor the base already holds, so the type
        // comes from the directory that was opened, not from a second lookup of the path.
        if (GetOwner() != userId || !IsOrdinaryFilesystem (Descriptor))
            throw MountPointNotPermitted (SRC_POS, path);
    }
}
