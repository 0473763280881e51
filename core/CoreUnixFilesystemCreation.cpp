#include "core/CoreUnix.h"

#include <unistd.h>

#include <list>
#include <string>
#include <utility>

#include "core/CoreExceptions.h"
#include "core/creator/FilesystemProgram.h"
#include "core/fuse/FuseService.h"
#include "core/mount/MountRecord.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"

namespace Varnholde
{
    void CoreUnix::CreateFilesystem (SharedPtr<VolumeInfo> mountedVolume, CreatedFilesystemType::Enum filesystem) const
    {
        const std::string program = GetFilesystemProgram (filesystem);
        if (!mountedVolume)
            throw ParameterIncorrect (SRC_POS);

        // The device is the loop device that root recorded when it bound it
        // to this volume's image, for the user it mounted the volume for;
        // never a name the caller gives.
        const std::unique_ptr<MountRecord> record = MountRecord::Open (mountedVolume->AuxMountPoint);
        if (!record || record->LoopDevice == 0 || (Requester && record->Owner != Requester->GetUserId()))
            throw VolumeOfAnotherUser (SRC_POS, mountedVolume->Path);

        // Held until the filesystem is made, so that the device stays bound
        // to this image whatever else happens to the volume meanwhile.
        std::unique_ptr<AttachedLoopDevice> device;
        for (std::unique_ptr<AttachedLoopDevice>& bound : FindLoopDevices (FuseService::GetVolumeImage (mountedVolume->AuxMountPoint)))
        {
            if (bound->GetDeviceNumber() == record->LoopDevice)
                device = std::move (bound);
        }
        if (!device)
            throw VolumeOfAnotherUser (SRC_POS, mountedVolume->Path);

        // The arguments are root's alone: the new filesystem's root
        // directory belongs to whoever the volume was made for.
        const uid_t owner = Requester ? Requester->GetUserId() : getuid();
        const gid_t group = Requester ? Requester->GetGroupId() : getgid();
        const std::list<std::string> arguments { "-E", "root_owner=" + std::to_string (owner) + ":" + std::to_string (group), "--",
            std::string (device->GetPath()) };
        Process::Execute (program, arguments);
    }
}
