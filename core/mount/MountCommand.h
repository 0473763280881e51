#ifndef VARNHOLDE_CORE_MOUNT_MOUNTCOMMAND_H
#define VARNHOLDE_CORE_MOUNT_MOUNTCOMMAND_H

#include <list>
#include <string>

#include "platform/FilesystemPath.h"

namespace Varnholde
{
    // mount(8) for a volume's device. A read-only mount that mount refuses
    // because an ext3/ext4 journal still holds changes to replay (the
    // volume was not dismounted cleanly, and a read-only device cannot take
    // the replay) is FilesystemJournalNeedsReplay, which says what to do,
    // instead of mount's bare "cannot mount ... read-only".
    class MountCommand
    {
    public:
        // The last argument is the target; the error output names the mount
        // point in its place.
        static void Run (const std::list<std::string>& arguments, const DevicePath& device, bool readOnly, const DirectoryPath& mountPoint);

        // Whether the device holds an ext3/ext4 filesystem whose journal
        // waits to be replayed; false for anything else or unreadable.
        static bool JournalNeedsReplay (const DevicePath& device);

    private:
        MountCommand () = delete;
    };
}

#endif
