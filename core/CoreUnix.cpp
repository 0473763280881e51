#include "core/CoreUnix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include "core/CoreExceptions.h"
#include "core/NoFollowDirectory.h"
#include "core/SudoEnvironment.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/ProcessStartup.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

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
        } NonUnixFilesystemSignatures[] = {
            { 3, "NTFS" },
            { 54, "FAT" },
            { 82, "FAT32" },
            { 3, "EXFAT" },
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

        // A path as its directory with every link and "." or ".." resolved,
        // and its last component as given; false when the directory cannot
        // be resolved.
        struct ResolvedPath
        {
            std::string Directory;
            std::string Name;

            std::string ToString () const { return Directory == "/" ? "/" + Name : Directory + "/" + Name; }
        };

        bool ResolveDirectory (const std::string& path, ResolvedPath& resolved)
        {
            const size_t lastSlash = path.rfind ('/');
            const std::string directory = lastSlash == std::string::npos ? "." : lastSlash == 0 ? "/" : path.substr (0, lastSlash);

            char* const resolvedDirectory = realpath (directory.c_str(), nullptr);
            if (!resolvedDirectory)
                return false;

            resolved.Directory = resolvedDirectory;
            std::free (resolvedDirectory);
            resolved.Name = lastSlash == std::string::npos ? path : path.substr (lastSlash + 1);
            return true;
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
            DismountFilesystem (mountedVolume->MountPoint, false);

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

        if (Requester)
        {
            NoFollowDirectory::Unmount (mountPoint, force);
            return;
        }

        if (!force)
        {
            Process::Execute ("umount", { "--", mountPoint });
            return;
        }

        try
        {
            Process::Execute ("umount", { "--", mountPoint });
        }
        catch (const ExecutedProcessFailed&)
        {
            Process::Execute ("umount", { "--lazy", "--", mountPoint });
        }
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
        File device;
        device.Open (devicePath, File::FileOpenMode::ExistingReadOnly);

        Buffer bootSector (device.GetDeviceSectorSize());
        device.ReadCompleteBuffer (bootSector);

        for (const auto& signature : NonUnixFilesystemSignatures)
        {
            const size_t length = std::strlen (signature.Text);
            if (std::memcmp (bootSector.GetData() + signature.Offset, signature.Text, length) == 0)
                return false;
        }

        return true;
    }

    std::string CoreUnix::GetDefaultMountPointPrefix () const
    {
        const char* const environmentPrefix = std::getenv ("VARNHOLDE_MOUNT_PREFIX");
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
        device.Open (devicePath, File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareReadWrite);
        return device.GetDeviceSectorSize();
    }

    uint64 CoreUnix::GetDeviceSize (const DevicePath& devicePath) const
    {
        if (Requester)
            return Requester->OpenBlockDevice (devicePath)->Length();

        File device;
        device.Open (devicePath, File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareReadWrite);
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
        return SudoEnvironment::GetId ("SUDO_GID", groupId) ? static_cast<gid_t> (groupId) : getgid();
    }

    uid_t CoreUnix::GetRealUserId () const
    {
        uint32 userId;
        return SudoEnvironment::GetId ("SUDO_UID", userId) ? static_cast<uid_t> (userId) : getuid();
    }

    std::string CoreUnix::GetTempDirectory () const
    {
        const char* const environmentDirectory = std::getenv ("TMPDIR");
        return environmentDirectory ? environmentDirectory : "/tmp";
    }

    bool CoreUnix::HasAdminPrivileges () const
    {
        return getuid() == 0 || geteuid() == 0;
    }

    bool CoreUnix::IsDefaultMountPoint (const DirectoryPath& mountPoint) const
    {
        std::string path = mountPoint;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();

        ResolvedPath resolvedMountPoint;
        ResolvedPath resolvedPrefix;
        if (!ResolveDirectory (path, resolvedMountPoint) || !ResolveDirectory (GetDefaultMountPointPrefix(), resolvedPrefix))
            return false;

        const std::string& name = resolvedMountPoint.Name;
        const std::string& namePrefix = resolvedPrefix.Name;
        if (resolvedMountPoint.Directory != resolvedPrefix.Directory || name.size() <= namePrefix.size()
            || name.compare (0, namePrefix.size(), namePrefix) != 0 || name.find_first_not_of ("0123456789", namePrefix.size()) != std::string::npos)
            return false;

        struct stat status;
        if (lstat (resolvedMountPoint.ToString().c_str(), &status) == -1)
            return errno == ENOENT;

        return !S_ISLNK (status.st_mode);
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
            throw MountPointUnavailable (SRC_POS);

        std::list<std::string> arguments;
        if (!filesystemType.empty())
        {
            arguments.push_back ("-t");
            arguments.push_back (filesystemType);
        }

        // One argument without a blank: "-oro", "-onoatime", "-oro,noatime".
        std::string options = readOnly ? "-oro" : "";
        if (!systemMountOptions.empty())
            options += (options.empty() ? "-o" : ",") + systemMountOptions;

        if (!options.empty())
            arguments.push_back (options);

        arguments.push_back ("--");
        arguments.push_back (devicePath);
        arguments.push_back (mountPoint);

        Process::Execute ("mount", arguments);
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

    void CoreUnix::SetFileOwner (const FilesystemPath& path, const UserId& owner) const
    {
        const std::string narrowPath = path;
        if (chown (narrowPath.c_str(), owner.SystemId, static_cast<gid_t> (-1)) == -1)
            throw SystemException (SRC_POS);
    }

    DirectoryPath CoreUnix::SlotNumberToMountPoint (VolumeSlotNumber slotNumber) const
    {
        if (slotNumber < GetFirstSlotNumber() || slotNumber > GetLastSlotNumber())
            throw ParameterIncorrect (SRC_POS);

        return DirectoryPath (StringConverter::ToWide (GetDefaultMountPointPrefix()) + StringConverter::FromNumber (slotNumber));
    }

    void CoreUnix::WipePasswordCache () const
    {
        throw NotApplicable (SRC_POS);
    }
}
