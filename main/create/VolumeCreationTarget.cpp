#include "main/create/VolumeCreationTarget.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/creator/VolumeCreationLimits.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/terminal/OutputFile.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Bytes a new container file may take at its path: the free space of
        // its filesystem, and what an existing file there holds already.
        uint64 GetRoomForContainer (const VolumePath& path)
        {
            const std::string pathText = std::string (FilesystemPath (path));
            struct stat status;
            uint64 existing = 0;
            std::string filesystemPath = pathText;
            if (stat (pathText.c_str(), &status) == 0)
            {
                existing = static_cast<uint64> (status.st_blocks) * 512;
            }
            else
            {
                const std::string::size_type slash = pathText.rfind ('/');
                filesystemPath = slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/") : pathText.substr (0, slash);
            }

            struct statvfs filesystem;
            if (statvfs (filesystemPath.c_str(), &filesystem) == -1)
                throw SystemException (SRC_POS, FilesystemPath (filesystemPath));
            return static_cast<uint64> (filesystem.f_bavail) * filesystem.f_frsize + existing;
        }

        // Two names of one file or device, however each is written.
        bool IsSameObject (const struct stat& first, const struct stat& second)
        {
            if (S_ISBLK (first.st_mode) || S_ISCHR (first.st_mode))
                return (first.st_mode & S_IFMT) == (second.st_mode & S_IFMT) && first.st_rdev == second.st_rdev;
            return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
        }

        // The block devices whose bytes lie within the device's: itself and
        // its partitions (subdirectories of its sysfs directory that have a
        // "partition" attribute; "dev" gives their "major:minor").
        std::vector<dev_t> GetContainedDevices (dev_t device)
        {
            std::vector<dev_t> devices { device };
            const std::string directory = "/sys/dev/block/" + std::to_string (major (device)) + ":" + std::to_string (minor (device));
            DIR* const entries = opendir (directory.c_str());
            if (!entries)
                return devices;

            while (const struct dirent* entry = readdir (entries))
            {
                const std::string child = directory + "/" + entry->d_name;
                if (entry->d_name[0] == '.' || access ((child + "/partition").c_str(), F_OK) != 0)
                    continue;

                std::ifstream number (child + "/dev");
                unsigned int majorNumber = 0, minorNumber = 0;
                char separator = 0;
                if (number >> majorNumber >> separator >> minorNumber && separator == ':')
                    devices.push_back (makedev (majorNumber, minorNumber));
            }
            closedir (entries);
            return devices;
        }

        bool IsAmong (dev_t device, const std::vector<dev_t>& devices)
        {
            return std::find (devices.begin(), devices.end(), device) != devices.end();
        }

        // Whether a filesystem on one of the block devices is mounted
        // ("major:minor" is the third field of a mountinfo line).
        bool IsAnyDeviceMounted (const std::vector<dev_t>& devices)
        {
            std::ifstream mountInfo ("/proc/self/mountinfo");
            std::string mountId, parentId, deviceNumbers, rest;
            while (mountInfo >> mountId >> parentId >> deviceNumbers && std::getline (mountInfo, rest))
            {
                for (const dev_t device : devices)
                {
                    if (deviceNumbers == std::to_string (major (device)) + ":" + std::to_string (minor (device)))
                        return true;
                }
            }
            return false;
        }

        // A mounted volume's host by any of its names, the device a volume
        // is served through, or a device with a mounted filesystem; for a
        // block device also any of its partitions.
        bool IsMountedObject (const struct stat& target)
        {
            const bool blockDevice = S_ISBLK (target.st_mode);
            const std::vector<dev_t> targetDevices = blockDevice ? GetContainedDevices (target.st_rdev) : std::vector<dev_t>();
            if (blockDevice && IsAnyDeviceMounted (targetDevices))
                return true;

            for (const SharedPtr<VolumeInfo>& volume : Core->GetMountedVolumes())
            {
                for (const std::wstring& mountedPath : { std::wstring (volume->Path), std::wstring (volume->VirtualDevice) })
                {
                    struct stat mountedObject;
                    if (mountedPath.empty() || stat (StringConverter::ToSingle (mountedPath).c_str(), &mountedObject) != 0)
                        continue;
                    const bool overlaps = blockDevice ? S_ISBLK (mountedObject.st_mode) && IsAmong (mountedObject.st_rdev, targetDevices)
                        : IsSameObject (target, mountedObject);
                    if (overlaps)
                        return true;
                }
            }
            return false;
        }

        uint64 GetHiddenVolumeHostSize (const VolumePath& path)
        {
            bool isFile = false;
            try
            {
                isFile = FilesystemPath (path).GetType() == FilesystemPathType::RegularFile;
            }
            catch (...) { }

            if (isFile)
            {
                File host;
                host.Open (path, File::FileOpenMode::ExistingReadOnly);
                return host.Length();
            }

            const FilesystemPath hostPath (path);
            if (hostPath.IsBlockDevice() || hostPath.IsCharacterDevice())
                return Core->GetDeviceSize (hostPath);

            throw ErrorMessage (SRC_POS, _("Hidden volume can be created only in an existing file or device."));
        }

        // Asks before a volume replaces a file or device; refuses in a script
        // without --force.
        void ConfirmVolumeReplacement (const TextUserInterface& ui, VolumeCreationOptions& options)
        {
            struct stat status;
            if (stat (std::string (FilesystemPath (options.Path)).c_str(), &status) == -1)
            {
                if (errno != ENOENT)
                    throw SystemException (SRC_POS, FilesystemPath (options.Path));
                return;
            }

            if (!ParsedCommandLine || !ParsedCommandLine->Force)
            {
                if (ui.GetPreferences().NonInteractive)
                    throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" already exists. Give --force to create the volume over it and lose everything it holds."),
                        std::wstring (options.Path)));

                if (!ui.AskYesNo (StringFormatter (_("\"{0}\" already exists. Everything it holds will be lost. Create the volume over it?"),
                    std::wstring (options.Path)), false, true))
                    throw UserAbort (SRC_POS);
            }

            options.ReplaceExistingFile = S_ISREG (status.st_mode);
        }
    }

    // A mounted volume, the device it is served through, or a device
    // with a mounted filesystem is never written under its mount, nor is
    // a disk with such a partition. A
    // volume mounted from this path holds the name also when its file is
    // gone or replaced since: the new volume could not be mounted.
    void CheckNotMounted (const VolumePath& path)
    {
        struct stat target;
        if (Core->IsVolumeMounted (path) || (stat (std::string (FilesystemPath (path)).c_str(), &target) == 0 && IsMountedObject (target)))
            throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is a mounted volume and cannot be used to create a volume. Dismount it first."),
                std::wstring (path)));
    }

    // A hidden volume's range follows from its host, which must be large
    // enough for one.
    VolumeSizeRange GetVolumeSizeRange (const TextUserInterface& ui, const VolumeCreationOptions& options)
    {
        if (options.Type != VolumeType::Hidden)
            return { VolumeCreationLimits::MinNormalVolumeSize, VolumeCreationLimits::MaxNormalVolumeSize };

        const uint64 hostSize = GetHiddenVolumeHostSize (options.Path);
        if (hostSize < VolumeCreationLimits::MinHiddenVolumeHostSize)
            throw ErrorMessage (SRC_POS, StringFormatter (_("Minimum outer volume size is {0}."), ui.SizeToString (VolumeCreationLimits::MinHiddenVolumeHostSize)));

        return { VolumeCreationLimits::MinHiddenVolumeSize, VolumeCreationLimits::GetMaxHiddenVolumeSize (hostSize) };
    }

    namespace
    {
        // What a volume can be made on: a file, a disk device or, for a
        // normal volume, nothing yet in a directory that exists; a hidden
        // one needs a host large enough. Never a mounted volume.
        void CheckVolumeTarget (const TextUserInterface& ui, const VolumeCreationOptions& options)
        {
            struct stat status;
            if (stat (std::string (FilesystemPath (options.Path)).c_str(), &status) == 0)
            {
                if (!S_ISREG (status.st_mode) && !S_ISBLK (status.st_mode))
                    throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is neither a file nor a disk device, so no volume can be created there."),
                        std::wstring (options.Path)));
            }
            else if (errno != ENOENT)
                throw SystemException (SRC_POS, FilesystemPath (options.Path));
            else if (options.Type != VolumeType::Hidden)
                OutputFile::CheckDirectoryOf (FilesystemPath (options.Path));

            CheckNotMounted (options.Path);
            GetVolumeSizeRange (ui, options);
        }
    }

    // The file or device the volume goes to, checked as soon as it is
    // given; a typed one is asked again. One that exists is replaced
    // only when the user agrees.
    void AskTargetPath (const TextUserInterface& ui, VolumeCreationOptions& options)
    {
        if (!options.Path.IsEmpty())
            CheckVolumeTarget (ui, options);

        while (options.Path.IsEmpty())
        {
            if (ui.GetPreferences().NonInteractive)
                throw MissingArgument (SRC_POS, L"VOLUME_PATH");

            ui.ShowString (L"\n");
            options.Path = *ui.AskVolumePath();
            if (!options.Path.IsEmpty() && !ui.AcceptsTypedValue ([&] { CheckVolumeTarget (ui, options); }))
                options.Path = VolumePath();
        }

        if (options.Type != VolumeType::Hidden)
            ConfirmVolumeReplacement (ui, options);
    }

    // Bytes the volume may take: a new container file is written whole.
    uint64 GetRoomForVolume (const VolumeCreationOptions& options)
    {
        if (options.Path.IsDevice() || options.Type == VolumeType::Hidden)
            return std::numeric_limits<uint64>::max();
        return GetRoomForContainer (options.Path);
    }
}
