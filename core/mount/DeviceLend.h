#ifndef VARNHOLDE_CORE_MOUNT_DEVICELEND_H
#define VARNHOLDE_CORE_MOUNT_DEVICELEND_H

#include <sys/types.h>

#include "core/mount/MountRecord.h"
#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // A device node of a mounted volume that root gives a user for a while
    // (to make a filesystem on it): what it was is written into the mount's
    // record before it changes, so that whoever takes the volume down (the
    // dismount, the watcher of a dead server, a later clean-up) gives it
    // back before the device can serve another volume.
    class DeviceLend
    {
    public:
        // Gives the node, found by what the open descriptor shows (a block
        // device of the record's volume, by its number), to the user. The
        // first lend is recorded; a second one keeps what the first saw.
        static void Lend (MountRecord& record, int node, uid_t user);
        // Gives the recorded node its owner, group and mode back and clears
        // the lend from the record. A node that no longer stands for the
        // device lent is left alone.
        static void Return (MountRecord& record);

    private:
        DeviceLend () = delete;
    };
}

#endif
