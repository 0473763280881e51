#ifndef VARNHOLDE_CORE_SERVICE_ELEVATEDREQUESTPOLICY_H
#define VARNHOLDE_CORE_SERVICE_ELEVATEDREQUESTPOLICY_H

#include <sys/types.h>

#include "core/CoreUnix.h"
#include "core/service/CoreServiceRequest.h"

namespace Varnholde
{
    // What the elevated core service lets a user who is not root do. The
    // service runs as root on bytes that user sent, so each request is made
    // safe or refused (ParameterIncorrect, the path concerned as subject)
    // before it runs; a refused request changes nothing:
    //  - volumes to check or dismount are the ones the system reports for
    //    the slot of the request, never the record the request carries,
    //    which must name the same volume path, devices and auxiliary mount;
    //  - a filesystem is unmounted only where a volume's filesystem is mounted;
    //  - device sizes are read of block devices only;
    //  - owners change only on the virtual device of a mounted volume, and
    //    only to the user or back to root;
    //  - a mount carries no keyfiles (they are applied in the user's
    //    process), names an allowed filesystem type, gets "nosuid,nodev",
    //    and mounts on a default mount point or a directory of the user's
    //    that the user cannot move (its parent is root's and closed to others).
    // Paths are replaced by their canonical form, so what was checked is
    // what runs. For root every request passes unchanged.
    class ElevatedRequestPolicy
    {
    public:
        ElevatedRequestPolicy (const CoreUnix& core, uid_t invokingUser) : ServiceCore (core), InvokingUser (invokingUser) { }

        void Apply (CoreServiceRequest& request) const;

    protected:
        void ApplyToMount (MountOptions& options) const;
        DevicePath GetBlockDevice (const DevicePath& path) const;
        DirectoryPath GetMountedFilesystem (const DirectoryPath& mountPoint) const;
        SharedPtr<VolumeInfo> GetMountedVolume (const SharedPtr<VolumeInfo>& claimed) const;
        DevicePath GetMountedVirtualDevice (const FilesystemPath& path) const;
        DirectoryPath GetPermittedMountPoint (const DirectoryPath& mountPoint) const;

        const CoreUnix& ServiceCore;
        const uid_t InvokingUser;
    };
}

#endif
