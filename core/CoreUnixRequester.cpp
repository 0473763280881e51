#include "core/CoreUnix.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/CoreExceptions.h"
#include "core/mount/MountCommand.h"
#include "core/options/UserMountOptions.h"
#include "core/system/NoFollowDirectory.h"
#include "core/system/RootOwnedDirectory.h"
#include "core/system/UserMountDirectory.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    void CoreUnix::CheckRequesterMountPoint (const MountOptions& options) const
    {
        if (options.NoFilesystem || !options.MountPoint || std::wstring (*options.MountPoint).empty())
            return;

        // Nothing yet of a default mount point's name: the core makes it, as
        // root's. Whatever is there already was made for another mount, or
        // by an older version for a user, and is nobody's to mount on.
        const DirectoryPath& mountPoint = *options.MountPoint;
        if (IsDefaultMountPoint (mountPoint))
        {
            struct stat status;
            if (lstat (std::string (mountPoint).c_str(), &status) == -1 && errno == ENOENT)
                return;
            throw MountPointNotPermitted (SRC_POS, mountPoint);
        }

        UserMountDirectory (mountPoint, Requester->GetUserId());

        if (!GetMountedFilesystems (DevicePath(), mountPoint).empty())
            throw MountPointUnavailable (SRC_POS, mountPoint);
    }

    void CoreUnix::MountRequesterFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, std::string filesystemType,
        bool readOnly, const std::string& systemMountOptions) const
    {
        // Left to mount(8), the kernel would parse whatever filesystem the
        // user wrote on the volume.
        if (filesystemType.empty())
            filesystemType = UserMountOptions::ProbeFilesystemType (devicePath);
        else
            UserMountOptions::CheckFilesystemType (filesystemType);

        const std::string options = UserMountOptions (Requester->GetUserId(), Requester->GetGroupId()).Check (systemMountOptions);

        // A directory of the user's own, or a default mount point, which is
        // root's alone until the filesystem covers it.
        std::unique_ptr<NoFollowDirectory> directory;
        if (IsDefaultMountPoint (mountPoint))
            directory.reset (new RootOwnedDirectory (mountPoint, false));
        else
            directory.reset (new UserMountDirectory (mountPoint, Requester->GetUserId()));

        if (!GetMountedFilesystems (DevicePath(), mountPoint).empty())
            throw MountPointUnavailable (SRC_POS, mountPoint);

        // The open directory is the target, taken as it is: whatever its
        // name leads to by now is not looked at.
        MountCommand::Run (devicePath, mountPoint, filesystemType, readOnly, options, directory->GetDescriptorPath());
    }

    SharedPtr<Volume> CoreUnix::OpenRequesterVolume (MountOptions& options) const
    {
        // A host the user may only read is mounted read-only, as for root.
        SharedPtr<File> host;
        if (options.Protection != VolumeProtection::ReadOnly)
        {
            try
            {
                host = Requester->OpenHost (*options.Path, true, options.PreserveTimestamps);
            }
            catch (const HostAccessDenied&)
            {
            }
        }

        if (!host)
        {
            host = Requester->OpenHost (*options.Path, false, options.PreserveTimestamps);
            options.Protection = VolumeProtection::ReadOnly;
        }

        SharedPtr<Volume> volume (new Volume);
        volume->Open (host, options.Password, SharedPtr<KeyfileList>(), options.Protection, options.ProtectionPassword, SharedPtr<KeyfileList>(),
            VolumeType::Unknown, options.UseBackupHeaders, options.PartitionInSystemEncryptionScope);
        return volume;
    }
}
