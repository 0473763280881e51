#ifndef VARNHOLDE_CORE_FUSE_FUSESERVICE_H
#define VARNHOLDE_CORE_FUSE_FUSESERVICE_H

#include <string>

#include "core/CoreBase.h"
#include "core/fuse/FuseControlRecord.h"
#include "platform/FilesystemPath.h"
#include "platform/SharedPtr.h"
#include "volume/Volume.h"
#include "volume/VolumeSlot.h"

namespace Varnholde
{
    // What the core asks of a mounted volume's FUSE server: it starts the
    // server (FuseServerProcess) with its watcher (FuseWatcher) on the
    // auxiliary directory, and tells it the devices that carry the volume.
    class FuseService
    {
    public:
        // Starts the server for the volume on the directory and returns once
        // "/control" is served. A mount that fails is ExecutedProcessFailed
        // with the FUSE library's error output; a server that mounts but
        // does not serve "/control" within about 5 seconds is unmounted
        // again. The caller must not run the encryption thread pool: the
        // forked server would take it for running, without its workers.
        // The watcher dismounts the volume through the core given. The
        // server keeps the descriptor given for as long as it serves (the
        // hold on the mount's record), and the watcher none of it.
        static void Mount (CoreBase& core, SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber, const std::string& fuseMountPoint,
            int servingDescriptor = -1);
        // Tells the server of that directory which devices now carry its
        // volume. The server takes this once, and from root only.
        static void SendAuxDeviceInfo (const DirectoryPath& fuseMountPoint, const DevicePath& virtualDevice, const DevicePath& loopDevice);
        static std::string GetVolumeImagePath () { return FuseControlRecord::GetVolumeImagePath(); }
        // The image the server of that directory serves.
        static FilePath GetVolumeImage (const DirectoryPath& fuseMountPoint) { return FilePath (std::string (fuseMountPoint) + GetVolumeImagePath()); }
        static std::string GetControlPath () { return FuseControlRecord::GetControlPath(); }

    private:
        FuseService () = delete;
    };
}

#endif
