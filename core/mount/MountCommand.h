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
        // Mounts the device on the mount point: -t with the type unless it is
        // empty (mount(8) then finds it), the options in one -o argument with
        // ro first, then "--", the device and the target. The target is the
        // mount point, or the given path of an open directory's descriptor,
        // which mount(8) takes as it is, and which the error output names
        // as the mount point.
        static void Run (const DevicePath& device, const DirectoryPath& mountPoint, const std::string& filesystemType, bool readOnly,
            const std::string& options, const std::string& descriptorTarget = std::string());

        // Whether the device holds an ext3/ext4 filesystem whose journal
        // waits to be replayed; false for anything else or unreadable.
        static bool JournalNeedsReplay (const DevicePath& device);

    private:
        MountCommand () = delete;
    };
}

#endif
