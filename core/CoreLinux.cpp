#include "core/CoreLinux.h"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "core/CoreExceptions.h"
#include "core/system/FilesystemTypeProbe.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/TextReader.h"

namespace Varnholde
{
    namespace
    {
        // Built ahead of the failure it names: copying a path into the error
        // allocates, and that may change errno before it is read.
        const std::string MountInfoPath ("/proc/self/mountinfo");
        const std::wstring MountInfoWidePath (L"/proc/self/mountinfo");

        // Filesystem types, as libblkid or mount(8) name them, that know no owners.
        const struct
        {
            const char* Type;
            const char* Name;
        } OwnerlessFilesystemTypes[] = {
            { "vfat", "FAT" }, { "msdos", "FAT" }, { "exfat", "exFAT" }, { "ntfs", "NTFS" }, { "ntfs3", "NTFS" },
        };

        // The filesystem's name when the type is one that knows no owners; empty otherwise.
        std::string GetOwnerlessFilesystemName (const std::string& type)
        {
            for (const auto& ownerless : OwnerlessFilesystemTypes)
            {
                if (type == ownerless.Type)
                    return ownerless.Name;
            }
            return std::string();
        }

        bool StartsWith (const std::string& text, const std::string& prefix)
        {
            return text.compare (0, prefix.size(), prefix) == 0;
        }

        // The canonical form of a path, or an empty text when it cannot be resolved.
        std::string ResolvePath (const std::string& path)
        {
            char* resolved = realpath (path.c_str(), nullptr);
            if (!resolved)
                return std::string();

            std::string result (resolved);
            free (resolved);
            return result;
        }

        // The process's mount table as the kernel keeps it (mountinfo, with
        // each mount's id and device number), read whole by libmount and
        // freed with the object. Each reader has one of its own and takes no
        // lock: a process forked by another thread while it reads (a FUSE
        // server, its watcher) must still be able to read the table.
        class MountInfoTable
        {
        public:
            MountInfoTable () : Table (mnt_new_table_from_file (MountInfoPath.c_str())), Iterator (mnt_new_iter (MNT_ITER_FORWARD))
            {
                if (!Table || !Iterator)
                {
                    const int error = errno;
                    Release();
                    errno = error;
                    throw SystemException (SRC_POS, MountInfoWidePath);
                }
            }
            MountInfoTable (const MountInfoTable&) = delete;
            MountInfoTable& operator= (const MountInfoTable&) = delete;
            ~MountInfoTable () { Release(); }

            // Valid while the object lives.
            libmnt_fs* Next ()
            {
                libmnt_fs* entry = nullptr;
                return mnt_table_next_fs (Table, Iterator, &entry) == 0 ? entry : nullptr;
            }

        private:
            void Release ()
            {
                mnt_free_iter (Iterator);
                mnt_unref_table (Table);
            }

            libmnt_table* Table;
            libmnt_iter* Iterator;
        };

        // The number of the block device a path names (links followed);
        // false for anything else, which no filesystem is mounted from.
        bool GetBlockDeviceNumber (const std::string& path, dev_t& number)
        {
            struct stat status;
            if (stat (path.c_str(), &status) != 0 || !S_ISBLK (status.st_mode))
                return false;
            number = status.st_rdev;
            return true;
        }

        std::string ReplaceCharacter (std::string text, char from, char to)
        {
            for (char& c : text)
            {
                if (c == from)
                    c = to;
            }
            return text;
        }

        std::string ToDevicePath (const std::string& name)
        {
            return name.find ("/dev/") == std::string::npos ? "/dev/" + name : name;
        }

        // The name of the disk that holds the partition the kernel calls
        // name, as /proc/partitions gives it; empty when the device is no
        // partition. The kernel keeps a partition's directory inside its
        // disk's, so the relation does not depend on how the names look
        // (nvme0n10 is a disk of its own, not a partition of nvme0n1).
        std::string GetPartitionDiskName (const std::string& sysfsRoot, const std::string& name)
        {
            // sysfs writes the "/" of a name such as "cciss/c0d0" as "!".
            const std::string deviceLink = sysfsRoot + "/class/block/" + ReplaceCharacter (name, '/', '!');
            if (!FilesystemPath (deviceLink + "/partition").IsFile())
                return std::string();

            std::string partitionDirectory = ResolvePath (deviceLink);
            size_t separator = partitionDirectory.rfind ('/');
            if (separator == 0 || separator == std::string::npos)
                return std::string();

            std::string diskDirectory = partitionDirectory.substr (0, separator);
            std::string diskName = diskDirectory.substr (diskDirectory.rfind ('/') + 1);
            if (ResolvePath (sysfsRoot + "/block/" + diskName) != diskDirectory)
                return std::string();

            return ReplaceCharacter (diskName, '!', '/');
        }

    }

    std::unique_ptr<AttachedLoopDevice> CoreLinux::AttachFileToLoopDevice (const FilePath& filePath, bool readOnly) const
    {
        return AttachedLoopDevice::Attach (filePath, readOnly);
    }

    AttachedLoopDeviceList CoreLinux::FindLoopDevices (const FilePath& backingFile) const
    {
        return AttachedLoopDevice::FindBoundTo (AttachedLoopDevice::BackingFile::Of (backingFile));
    }

    HostDeviceList CoreLinux::GetHostDevices (bool pathListOnly) const
    {
        HostDeviceList devices;
        const std::string sysfsRoot = GetSysfsPath();
        TextReader partitionList (GetPartitionListPath());

        std::string line;
        while (partitionList.ReadLine (line))
        {
            // major, minor, size in 1024-byte blocks, name
            std::vector<std::string> fields = StringConverter::Split (line, " \t\r\n");
            if (fields.size() != 4)
                continue;

            const std::string& blocks = fields[2];
            const std::string& name = fields[3];

            // A size of one block is the container of extended partitions.
            if (StartsWith (name, "loop") || StartsWith (name, "cloop") || StartsWith (name, "ram") || StartsWith (name, "dm-")
                || blocks == "1")
                continue;

            // The header line and any line that cannot be understood are left out.
            try
            {
                StringConverter::ToUInt32 (fields[0]);

                SharedPtr<HostDevice> device (new HostDevice);
                device->Path = ToDevicePath (name);

                if (!pathListOnly)
                {
                    device->Size = StringConverter::ToUInt64 (blocks) * 1024;
                    device->MountPoint = GetDeviceMountPoint (device->Path);
                    device->SystemNumber = 0;
                }

                SharedPtr<HostDevice> disk;
                std::string diskName = GetPartitionDiskName (sysfsRoot, name);
                if (!diskName.empty())
                {
                    const DevicePath diskPath (ToDevicePath (diskName));
                    for (auto listed = devices.rbegin(); listed != devices.rend() && !disk; ++listed)
                    {
                        if ((*listed)->Path == diskPath)
                            disk = *listed;
                    }
                }

                if (disk)
                    disk->Partitions.push_back (device);
                else
                    devices.push_back (device);
            }
            catch (...)
            {
            }
        }

        return devices;
    }

    MountedFilesystemList CoreLinux::GetMountedFilesystems (const DevicePath& devicePath, const DirectoryPath& mountPoint) const
    {
        const std::wstring directory = mountPoint;
        MountedFilesystemList mountedFilesystems;

        // A device is known by its number: the source text of an entry is
        // whatever its mounter chose to write there (any user's FUSE mount
        // may read "/dev/loop0"). A device given through a link
        // (/dev/disk/by-uuid/...) is the device it leads to.
        dev_t deviceNumber = 0;
        const bool deviceFilter = !std::wstring (devicePath).empty();
        if (deviceFilter && !GetBlockDeviceNumber (StringConverter::ToSingle (devicePath), deviceNumber))
            return mountedFilesystems;

        MountInfoTable table;
        while (libmnt_fs* entry = table.Next())
        {
            const char* const source = mnt_fs_get_source (entry);
            if (!source || (deviceFilter && mnt_fs_get_devno (entry) != deviceNumber))
                continue;

            SharedPtr<MountedFilesystem> mountedFilesystem (new MountedFilesystem);
            // A name without a wide form in this locale is none the program
            // can ask about, and must not make the whole table unreadable.
            try
            {
                mountedFilesystem->Device = DevicePath (source);
                if (const char* const target = mnt_fs_get_target (entry))
                    mountedFilesystem->MountPoint = DirectoryPath (target);
            }
            catch (const StringConversionFailed&)
            {
                continue;
            }
            if (const char* const type = mnt_fs_get_fstype (entry))
                mountedFilesystem->Type = type;
            if (const char* const options = mnt_fs_get_options (entry))
                mountedFilesystem->Options = options;
            mountedFilesystem->MountId = mnt_fs_get_id (entry);
            mountedFilesystem->DeviceNumber = mnt_fs_get_devno (entry);

            if (directory.empty() || static_cast<std::wstring> (mountedFilesystem->MountPoint) == directory)
                mountedFilesystems.push_back (mountedFilesystem);
        }

        return mountedFilesystems;
    }

    void CoreLinux::MountFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, const std::string& filesystemType,
        bool readOnly, const std::string& systemMountOptions) const
    {
        std::string ownerless;
        try
        {
            ownerless = FindOwnerlessFilesystem (devicePath);
        }
        catch (...)
        {
            // A first sector that cannot be read here: the type decides, as
            // libblkid finds it on the device, else as the caller named it.
            const std::string probedType = FilesystemTypeProbe::Probe (devicePath);
            ownerless = GetOwnerlessFilesystemName (probedType.empty() ? filesystemType : probedType);
        }

        if (ownerless.empty())
        {
            CoreUnix::MountFilesystem (devicePath, mountPoint, filesystemType, readOnly, systemMountOptions);
            return;
        }

        // FAT, NTFS and exFAT know no owners: the files belong to the user
        // who asked, and nobody else may reach them. Mounted otherwise, they
        // would be root's and readable by everyone: a mount that fails with
        // these options fails.
        std::string ownerOptions = "uid=" + std::to_string (GetRealUserId()) + ",gid=" + std::to_string (GetRealGroupId()) + ",umask=077";
        if (!systemMountOptions.empty())
            ownerOptions += "," + systemMountOptions;

        try
        {
            CoreUnix::MountFilesystem (devicePath, mountPoint, filesystemType, readOnly, ownerOptions);
        }
        catch (const ExecutedProcessFailed&)
        {
            throw OwnerlessFilesystemNotMounted (SRC_POS, StringConverter::ToWide (ownerless));
        }
    }
}
