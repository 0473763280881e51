#ifndef VARNHOLDE_CORE_SYSTEM_USERMOUNTDIRECTORY_H
#define VARNHOLDE_CORE_SYSTEM_USERMOUNTDIRECTORY_H

#include <sys/types.h>

#include "core/system/NoFollowDirectory.h"

namespace Varnholde
{
    // A directory on which root may mount a filesystem for a user: reached
    // as a NoFollowDirectory, the user's own, and on a filesystem of files.
    // A directory of a process in /proc, of a control group or of a device
    // in /sys is none: covered by the user's filesystem, it would tell
    // whoever looks there, root among them, whatever the user wrote.
    // MountPointNotPermitted naming the path otherwise, as for a path that
    // cannot be walked.
    class UserMountDirectory : public NoFollowDirectory
    {
    public:
        UserMountDirectory (const DirectoryPath& path, uid_t userId);
    };
}

#endif
