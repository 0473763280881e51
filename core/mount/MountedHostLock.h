#ifndef VARNHOLDE_CORE_MOUNT_MOUNTEDHOSTLOCK_H
#define VARNHOLDE_CORE_MOUNT_MOUNTEDHOSTLOCK_H

#include "core/options/MountOptions.h"
#include "volume/Volume.h"

namespace Varnholde
{
    // Holds the host of a volume about to be mounted for the life of the
    // mount: an exclusive advisory lock on the open host, which the FUSE
    // server inherits with the descriptor and keeps until it ends. Only a
    // read-only mount that allows shared access goes without one. A host
    // that another holds is VolumeAlreadyMounted, before anything of the
    // mount exists.
    void LockMountedHost (const Volume& volume, const MountOptions& options);
}

#endif
