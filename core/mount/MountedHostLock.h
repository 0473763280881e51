#ifndef VARNHOLDE_CORE_MOUNT_MOUNTEDHOSTLOCK_H
#define VARNHOLDE_CORE_MOUNT_MOUNTEDHOSTLOCK_H

#include "core/options/MountOptions.h"
#include "volume/Volume.h"

namespace Varnholde
{
    // Holds the host of a volume about to be mounted for the life of the
    // mount, as other programs expect of a file in use: an advisory lock on
    // the open host, exclusive for a mount that writes and shared for one
    // that reads, which the FUSE server inherits with the descriptor and
    // keeps until it ends. Whether the volume is mounted already is not told
    // by it: anyone who can read the host can lock it too (see MountRecord).
    // A host that another process holds is VolumeHostInUse, unless shared
    // access is allowed: then the mount goes on without the lock.
    void LockMountedHost (const Volume& volume, const MountOptions& options);
}

#endif
