#include "core/CoreUnix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include "core/CoreExceptions.h"
#include "core/mount/MountCommand.h"
#include "core/mount/MountRecord.h"
#include "core/system/NoFollowDirectory.h"
#include "core/system/ProgramEnvironment.h"
#include "core/system/RootOwnedDirectory.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/ProcessStartup.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Filesystem types of the mount table that cannot hold files of 4 GiB or more.
        const char* const FatFilesystemTypes[] = { "fat", "fat32", "vfat", "fatfs", "msdos", "msdosfs", "umsdos", "dos", "dosfs", "pcfs" };

        // Boot-sector signatures of filesystems that know no Unix owners or permissions.
        const struct
        {
            size_t Offset;
            const char* Text;
            const char* Name;
        } NonUnixFilesystemSignatures[] = {
            { 3, "NTFS", "NTFS" },
            { 54, "FAT", "FAT" },
            { 82, "FAT32", "FAT32" },
            { 3, "EXFAT", "exFAT" },
        };

        bool IsFatFilesystemType (const std::string& type)
        {
            for (const char* fatType : FatFilesystemTypes)
            {
                if (type == fatType)
                    return true;
            }
            return false;
        }

        // The directory that holds the default mount points: "/media" of
        // "/media/varnholde", "/x" of "/x/".
        DirectoryPath GetPrefixDirectory (const std::string& prefix)
        {
            const size_t lastSlash = prefix.rfind ('/');
            return DirectoryPath (lastSlash == 0 ? "/" : prefix.substr (0, lastSlash));
        }
    }

    CoreUnix::CoreUnix ()
    {
        InitializeProcess();
    }

    std::unique_ptr<AttachedLoopDevice> CoreUnix::AttachFileToLoopDevice (const FilePath&, bool) const
    {
        throw NotApplicable (SRC_POS);
    }

    void CoreUnix::CheckFilesystem (SharedPtr<VolumeInfo> mountedVolume, bool repair) const
    {
        // fsck reads what follows "--" as options of the checker, so nothing
        // can mark the device off as an operand: it must be an absolute path,
        // which no checker takes for an option.
        const std::string virtualDevice = mountedVolume->VirtualDevice;
        if (virtualDevice.empty() || virtualDevice[0] != '/')
            throw ParameterIncorrect (SRC_POS);

        if (!std::wstring (mountedVolume->MountPoint).empty())
            UnmountDeviceFilesystems (mountedVolume->VirtualDevice, false);

        // A check of a filesystem in use would damage it; the record may not
        // say where the device is mounted, the system does.
        if (!GetMountedFilesystems (mountedVolume->VirtualDevice).empty())
            throw MountedVolumeInUse (SRC_POS);

        // The device reaches the script as its first argument, never as part
        // of the script's text, so no device name can become a command.
        const std::string script = std::string ("fsck ") + (repair ? "-r" : "-n") + " \"$1\"; echo '[Done]'; read W";
        const std::list<std::string> arguments { "-T", "fsck", "-e", "sh", "-c", script, "sh", virtualDevice };

        // The check goes on in its terminal window; only its start is awaited.
        try
        {
            Process::Execute ("xterm", arguments, 1000);
        }
        catch (const TimeOut&)
        {
        }
    }

    std::optional<RootOwnedDirectory::EntryIdentity> CoreUnix::CreateDefaultMountPoint (const DirectoryPath& mountPoint) const
    {
        try
        {
            // Root's until the filesystem covers it: nothing the user could
            // put there before that keeps it after the dismount.
            return RootOwnedDirectory (GetPrefixDirectory (GetDefaultMountPointPrefix()), false).CreateDirectory (
                FilesystemPath (mountPoint).ToBaseName(), S_IRWXU, 0, 0);
        }
        catch (const MountPointNotPermitted&)
        {
            throw MountPointNotPermitted (SRC_POS, mountPoint);
        }
    }

    AttachedLoopDeviceList CoreUnix::FindLoopDevices (const FilePath&) const
    {
        return AttachedLoopDeviceList();
    }

    void CoreUnix::DismountFilesystem (const DirectoryPath& mountPoint, bool force) const
    {
        // What the filesystem holds reaches the volume first; a filesystem
        // still in use is then taken out of the tree at once and let go of
        // when its last open file closes.
        if (force)
            sync();

        NoFollowDirectory::Unmount (mountPoint, force);
    }

    void CoreUnix::DismountNativeVolume (SharedPtr<VolumeInfo>) const
    {
        throw NotApplicable (SRC_POS);
    }

    bool CoreUnix::FilesystemSupportsLargeFiles (const FilePath& filePath) const
    {
        // The nearest mount point above the path decides; the root itself is never asked about.
        std::string path = filePath;
        while (true)
        {
            const size_t lastSlash = path.rfind ('/');
            if (lastSlash == std::string::npos || lastSlash == 0)
                return true;

            path.erase (lastSlash);

            try
            {
                const MountedFilesystemList filesystems = GetMountedFilesystems (DevicePath(), DirectoryPath (path));
                if (!filesystems.empty())
                    return !IsFatFilesystemType (filesystems.front()->Type);
            }
            catch (const std::exception&)
            {
            }
        }
    }

    bool CoreUnix::FilesystemSupportsUnixPermissions (const DevicePath& devicePath) const
    {
        return FindOwnerlessFilesystem (devicePath).empty();
    }

    std::string CoreUnix::FindOwnerlessFilesystem (const DevicePath& devicePath) const
    {
        File device;
        device.Open (devicePath, File::FileOpenMode::ExistingReadOnly);

        Buffer bootSector (device.GetDeviceSectorSize());
        device.ReadCompleteBuffer (bootSector);

        for (const auto& signature : NonUnixFilesystemSignatures)
        {
            const size_t length = std::strlen (signature.Text);
            if (std::memcmp (bootSector.GetData() + signature.Offset, signature.Text, length) == 0)
                return signature.Name;
        }

        return std::string();
    }

    std::string CoreUnix::GetDefaultMountPointPrefix () const
    {
        const char* const environmentPrefix = ProgramEnvironment::Get ("VARNHOLDE_MOUNT_PREFIX");
        if (environmentPrefix && *environmentPrefix)
            return environmentPrefix;

        if (FilesystemPath ("/media").IsDirectory())
            return "/media/varnholde";

        if (FilesystemPath ("/mnt").IsDirectory())
            return "/mnt/varnholde";

        return GetTempDirectory() + "/varnholde_mnt";
    }

    DirectoryPath CoreUnix::GetDeviceMountPoint (const DevicePath& devicePath) const
    {
        const MountedFilesystemList filesystems = GetMountedFilesystems (devicePath);
        return filesystems.empty() ? DirectoryPath() : filesystems.front()->MountPoint;
    }

    uint32 CoreUnix::GetDeviceSectorSize (const DevicePath& devicePath) const
    {
        if (Requester)
            return Requester->OpenBlockDevice (devicePath)->GetDeviceSectorSize();

        File device;
        device.Open (devicePath, File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareReadWrite, File::FileOpenFlags::FileOrBlockDevice);
        return device.GetDeviceSectorSize();
    }

    uint64 CoreUnix::GetDeviceSize (const DevicePath& devicePath) const
    {
        if (Requester)
            return Requester->OpenBlockDevice (devicePath)->Length();

        File device;
        device.Open (devicePath, File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareReadWrite, File::FileOpenFlags::FileOrBlockDevice);
        return device.Length();
    }

    int CoreUnix::GetOSMajorVersion () const
    {
        throw NotApplicable (SRC_POS);
    }

    int CoreUnix::GetOSMinorVersion () const
    {
        throw NotApplicable (SRC_POS);
    }

    gid_t CoreUnix::GetRealGroupId () const
    {
        uint32 groupId;
        return ProgramEnvironment::GetId ("SUDO_GID", groupId) ? static_cast<gid_t> (groupId) : getgid();
    }

    uid_t CoreUnix::GetRealUserId () const
    {
        uint32 userId;
        return ProgramEnvironment::GetId ("SUDO_UID", userId) ? static_cast<uid_t> (userId) : getuid();
    }

    std::string CoreUnix::GetTempDirectory () const
    {
        const char* const environmentDirectory = ProgramEnvironment::Get ("TMPDIR");
        return environmentDirectory ? environmentDirectory : "/tmp";
    }

    bool CoreUnix::HasAdminPrivileges () const
    {
        return getuid() == 0 || geteuid() == 0;
    }

    bool CoreUnix::IsDefaultMountPoint (const DirectoryPath& mountPoint) const
    {
        const std::string prefix = GetDefaultMountPointPrefix();
        const std::string path = mountPoint;
        if (prefix.empty() || prefix[0] != '/' || path.size() <= prefix.size() || path.compare (0, prefix.size(), prefix) != 0)
            return false;

        // A slot's number as SlotNumberToMountPoint writes it, and nothing else.
        const std::string number = path.substr (prefix.size());
        if (number[0] == '0' || number.find_first_not_of ("0123456789") != std::string::npos)
            return false;

        try
        {
            const VolumeSlotNumber slotNumber = StringConverter::ToUInt32 (number);
            return slotNumber >= GetFirstSlotNumber() && slotNumber <= GetLastSlotNumber();
        }
        catch (const ParameterIncorrect&)
        {
            return false;
        }
    }

    bool CoreUnix::IsDevicePresent (const DevicePath&) const
    {
        throw NotApplicable (SRC_POS);
    }

    bool CoreUnix::IsMountPointAvailable (const DirectoryPath& mountPoint) const
    {
        return GetMountedFilesystems (DevicePath(), mountPoint).empty();
    }

    bool CoreUnix::IsOSVersion (int, int) const
    {
        throw NotApplicable (SRC_POS);
    }

    bool CoreUnix::IsOSVersionLower (int, int) const
    {
        throw NotApplicable (SRC_POS);
    }

    bool CoreUnix::IsPasswordCacheEmpty () const
    {
        throw NotApplicable (SRC_POS);
    }

    void CoreUnix::MountFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, const std::string& filesystemType,
        bool readOnly, const std::string& systemMountOptions) const
    {
        if (Requester)
        {
            MountRequesterFilesystem (devicePath, mountPoint, filesystemType, readOnly, systemMountOptions);
            return;
        }

        if (!GetMountedFilesystems (DevicePath(), mountPoint).empty())
            throw MountPointUnavailable (SRC_POS, mountPoint);

        MountCommand::Run (devicePath, mountPoint, filesystemType, readOnly, systemMountOptions);
    }

    VolumeSlotNumber CoreUnix::MountPointToSlotNumber (const DirectoryPath& mountPoint) const
    {
        const std::string path = mountPoint;
        const std::string prefix = GetDefaultMountPointPrefix();

        if (path.compare (0, prefix.size(), prefix) == 0)
        {
            try
            {
                return StringConverter::ToUInt32 (StringConverter::GetTrailingNumber (path));
            }
            catch (const ParameterIncorrect&)
            {
            }
        }

        return GetFirstFreeSlotNumber();
    }

    void CoreUnix::MountVolumeNative (SharedPtr<Volume>, MountOptions&, const DirectoryPath&) const
    {
        throw NotApplicable (SRC_POS);
    }

    void CoreUnix::RemoveDefaultMountPoint (const DirectoryPath& mountPoint) const
    {
        RootOwnedDirectory (GetPrefixDirectory (GetDefaultMountPointPrefix()), false).RemoveDirectory (FilesystemPath (mountPoint).ToBaseName());
    }

    void CoreUnix::RemoveCreatedMountPoint (const DirectoryPath& mountPoint, const RootOwnedDirectory::EntryIdentity& created) const
    {
        RootOwnedDirectory (GetPrefixDirectory (GetDefaultMountPointPrefix()), false).RemoveDirectory (FilesystemPath (mountPoint).ToBaseName(), created);
    }

    void CoreUnix::SetFileOwner (const FilesystemPath& path, const UserId& owner) const
    {
        // Root's own change alone: a node a user held for a moment could be
        // held for ever.
        if (Requester)
            throw RequestNotPermitted (SRC_POS, L"SetFileOwnerRequest");

        // What the name leads to now is opened once and changed: a link
        // itself, never what it points at.
        const std::string narrowPath = path;
        const int file = open (narrowPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (file == -1)
            throw SystemException (SRC_POS);

        const int result = fchownat (file, "", owner.SystemId, static_cast<gid_t> (-1), AT_EMPTY_PATH);
        const int error = errno;
        close (file);
        if (result == -1)
        {
            errno = error;
            throw SystemException (SRC_POS);
        }
    }

    DirectoryPath CoreUnix::SlotNumberToMountPoint (VolumeSlotNumber slotNumber) const
    {
        if (slotNumber < GetFirstSlotNumber() || slotNumber > GetLastSlotNumber())
            throw ParameterIncorrect (SRC_POS);

        return DirectoryPath (StringConverter::ToWide (GetDefaultMountPointPrefix()) + StringConverter::FromNumber (slotNumber));
    }

    std::list<DirectoryPath> CoreUnix::UnmountDeviceFilesystems (const DevicePath& devicePath, bool force) const
    {
        std::list<DirectoryPath> unmounted;
        if (std::wstring (devicePath).empty())
            return unmounted;

        if (force)
            sync();

        // Newest first; each only where it is found again by its id, so that
        // a name swapped in between leads to no other mount.
        const MountedFilesystemList mounts = GetMountedFilesystems (devicePath);
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
        {
            NoFollowDirectory::Unmount ((*mount)->MountPoint, force, (*mount)->MountId);
            unmounted.push_back ((*mount)->MountPoint);
        }
        return unmounted;
    }

    void CoreUnix::WipePasswordCache () const
    {
        throw NotApplicable (SRC_POS);
    }
}
