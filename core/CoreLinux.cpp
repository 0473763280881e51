#include "core/CoreLinux.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <libmount/libmount.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "core/CoreExceptions.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/TextReader.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        // Built ahead of the failure it names: copying a path into the error
        // allocates, and that may change errno before it is read.
        const std::string MountInfoPath ("/proc/self/mountinfo");
        const std::wstring MountInfoWidePath (L"/proc/self/mountinfo");

        const int LoopDeviceNumberCount = 256;
        const int LoopDetachAttempts = 7;
        const int LoopDetachPause = 200; // ms

        // A file of a FUSE server: through the page cache the loop device
        // would send it one small request after another and cache its
        // bytes twice, once above the device and once below it.
        bool IsServedByFuse (const std::string& file)
        {
            struct statfs filesystem;
            return statfs (file.c_str(), &filesystem) == 0 && filesystem.f_type == FUSE_SUPER_MAGIC;
        }

        // The device just attached to the file. On a FUSE file, direct I/O
        // lets it keep many requests of up to its maximum size in flight; a
        // kernel that refuses that leaves it as attached, through the page
        // cache.
        DevicePath UseLoopDevice (const std::string& node, const std::string& file)
        {
            if (IsServedByFuse (file))
            {
                const int device = open (node.c_str(), O_RDONLY | O_CLOEXEC);
                if (device != -1)
                {
                    ioctl (device, LOOP_SET_DIRECT_IO, 1UL);
                    close (device);
                }
            }
            return DevicePath (node);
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

        // The node of a loop device number: the first place, of those where
        // systems keep it, that holds a block device; empty when none does.
        std::string FindLoopDeviceNode (int number)
        {
            for (const char* prefix : { "/dev/loop", "/dev/loop/", "/dev/.static/dev/loop" })
            {
                std::string node = prefix + std::to_string (number);
                if (FilesystemPath (node).IsBlockDevice())
                    return node;
            }
            return std::string();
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

        // What getopt says of an option the program does not take.
        bool IsUnknownOptionError (const std::string& errorOutput)
        {
            return errorOutput.find ("invalid option") != std::string::npos || errorOutput.find ("unrecognized option") != std::string::npos;
        }
    }

    DevicePath CoreLinux::AttachFileToLoopDevice (const FilePath& filePath, bool readOnly) const
    {
        const std::string file = StringConverter::ToSingle (filePath);

        // A busy node makes losetup fail, and the scan goes on with the next.
        for (int number = 0; number < LoopDeviceNumberCount; ++number)
        {
            std::string node = FindLoopDeviceNode (number);
            if (node.empty())
                continue;

            std::list<std::string> arguments;
            if (readOnly)
                arguments.push_back ("-r");
            arguments.push_back ("--");
            arguments.push_back (node);
            arguments.push_back (file);

            try
            {
                Process::Execute ("losetup", arguments);
                return UseLoopDevice (node, file);
            }
            catch (const ExecutedProcessFailed& failure)
            {
                // Only a losetup that does not know "-r" gets the file without
                // it; a node that was merely busy stays a node to skip, or a
                // read-only attach could turn writable when the node frees up.
                if (!readOnly || !IsUnknownOptionError (failure.GetErrorOutput()))
                    continue;
            }

            try
            {
                Process::Execute ("losetup", { "--", node, file });
                return UseLoopDevice (node, file);
            }
            catch (const ExecutedProcessFailed&)
            {
            }
        }

        throw LoopDeviceSetupFailed (SRC_POS, static_cast<std::wstring> (filePath));
    }

    void CoreLinux::DetachLoopDevice (const DevicePath& devicePath) const
    {
        const std::string device = StringConverter::ToSingle (devicePath);

        // The device may still be held for a moment after its filesystem has gone.
        for (int attempt = 1; ; ++attempt)
        {
            try
            {
                Process::Execute ("losetup", { "-d", device });
                return;
            }
            catch (const ExecutedProcessFailed&)
            {
                if (attempt == LoopDetachAttempts)
                    throw;
            }
            Thread::Sleep (LoopDetachPause);
        }
    }

    DevicePath CoreLinux::FindLoopDevice (const FilePath& backingFile) const
    {
        const std::string file = StringConverter::ToSingle (backingFile);
        for (int number = 0; number < LoopDeviceNumberCount; ++number)
        {
            const FilePath backingFileRecord (GetSysfsPath() + "/block/loop" + std::to_string (number) + "/loop/backing_file");
            if (!backingFileRecord.IsFile())
                continue;

            // Detached meanwhile: no longer this file's.
            std::string recorded;
            try
            {
                TextReader (backingFileRecord).ReadLine (recorded);
            }
            catch (const SystemException&)
            {
                continue;
            }

            if (recorded == file)
                return DevicePath (FindLoopDeviceNode (number));
        }
        return DevicePath();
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

            if (directory.empty() || static_cast<std::wstring> (mountedFilesystem->MountPoint) == directory)
                mountedFilesystems.push_back (mountedFilesystem);
        }

        return mountedFilesystems;
    }

    void CoreLinux::MountFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, const std::string& filesystemType,
        bool readOnly, const std::string& systemMountOptions) const
    {
        bool supportsUnixPermissions;
        try
        {
            supportsUnixPermissions = FilesystemSupportsUnixPermissions (devicePath);
        }
        catch (...)
        {
            supportsUnixPermissions = true;
        }

        if (supportsUnixPermissions)
        {
            CoreUnix::MountFilesystem (devicePath, mountPoint, filesystemType, readOnly, systemMountOptions);
            return;
        }

        // FAT, NTFS and exFAT know no owners: the files belong to the user
        // who asked, and nobody else may reach them.
        std::string ownerOptions = "uid=" + std::to_string (GetRealUserId()) + ",gid=" + std::to_string (GetRealGroupId()) + ",umask=077";
        if (!systemMountOptions.empty())
            ownerOptions += "," + systemMountOptions;

        // A mount program that rejects the owner options still gets a plain mount.
        try
        {
            CoreUnix::MountFilesystem (devicePath, mountPoint, filesystemType, readOnly, ownerOptions);
        }
        catch (...)
        {
            CoreUnix::MountFilesystem (devicePath, mountPoint, filesystemType, readOnly, systemMountOptions);
        }
    }
}
