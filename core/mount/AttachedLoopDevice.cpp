#include "core/mount/AttachedLoopDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <memory>
#include <set>

#include "core/CoreExceptions.h"
#include "core/system/ProcessScan.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Devices passed over before an attach gives up, because someone
        // holds them or they cannot be opened.
        const int MaxDevicesPassedOver = 64;
        // Devices found bound by another program before an attach gives up:
        // each is another program's progress rather than an obstacle, and
        // one that binds a device after the other could make many.
        const int MaxBindsLost = 4096;

        // What the kernel adds to the path of a file that is gone.
        const std::string DeletedFileMark = " (deleted)";

        // Built ahead of the failure it names: copying a path allocates,
        // which may change errno before it is read.
        const std::wstring LoopControlPath (L"/dev/loop-control");

        // Closes the descriptor when it goes, unless released.
        class OwnedDescriptor
        {
        public:
            explicit OwnedDescriptor (int descriptor) : Value (descriptor) { }
            OwnedDescriptor (const OwnedDescriptor&) = delete;
            OwnedDescriptor& operator= (const OwnedDescriptor&) = delete;
            ~OwnedDescriptor ()
            {
                if (Value != -1)
                    close (Value);
            }

            int Get () const { return Value; }
            int Release ()
            {
                const int value = Value;
                Value = -1;
                return value;
            }

        private:
            int Value;
        };

        struct DirectoryCloser
        {
            void operator() (DIR* directory) const { closedir (directory); }
        };

        // The first line of a sysfs attribute; empty when there is none.
        std::string ReadAttribute (const std::string& path)
        {
            const OwnedDescriptor attribute (open (path.c_str(), O_RDONLY | O_CLOEXEC));
            if (attribute.Get() == -1)
                return std::string();

            std::string text;
            char chunk[4096];
            ssize_t count;
            while ((count = read (attribute.Get(), chunk, sizeof (chunk))) > 0)
                text.append (chunk, static_cast<size_t> (count));

            const size_t lineEnd = text.find ('\n');
            return lineEnd == std::string::npos ? text : text.substr (0, lineEnd);
        }

        std::string GetSysfsDirectory (dev_t device)
        {
            return "/sys/dev/block/" + std::to_string (major (device)) + ":" + std::to_string (minor (device));
        }

        // A file of a FUSE server: through the page cache the loop device
        // would send it one small request after another and cache its
        // bytes twice, once above the device and once below it.
        bool IsServedByFuse (int file)
        {
            struct statfs filesystem;
            return fstatfs (file, &filesystem) == 0 && filesystem.f_type == FUSE_SUPER_MAGIC;
        }

        // The device a node stands for; 0 when it is no block device.
        dev_t GetBlockDeviceNumber (int descriptor)
        {
            struct stat status;
            return fstat (descriptor, &status) == 0 && S_ISBLK (status.st_mode) ? status.st_rdev : 0;
        }

        bool IsUnbound (int loopDescriptor)
        {
            loop_info64 status {};
            return ioctl (loopDescriptor, LOOP_GET_STATUS64, &status) == -1 && errno == ENXIO;
        }

        // Whether a process other than this one holds the device: a
        // descriptor kept from before would reach whatever is bound next,
        // and an exclusive one would make every bind of it fail.
        bool IsHeldByAnother (dev_t device)
        {
            ProcessScan::ProcessSet holders = ProcessScan::GetHoldersOfDevice (device);
            holders.erase (getpid());
            return !holders.empty();
        }

        // The index of a device other than those passed over, made when it
        // does not exist yet: the kernel names the lowest free device, the
        // same one again and again while it is held.
        int AddDeviceAfter (int loopControl, const std::set<int>& passedOver)
        {
            const int number = *passedOver.rbegin() + 1;
            if (ioctl (loopControl, LOOP_CTL_ADD, number) == -1 && errno != EEXIST)
                throw SystemException (SRC_POS, LoopControlPath);
            return number;
        }
    }

    bool AttachedLoopDevice::ResetNodeAccess (int node)
    {
        struct stat status;
        if (fstat (node, &status) == -1)
            return false;

        // Root's, in root's group or the disk group, and for nobody else:
        // what the kernel (or udev) gives a loop device's node.
        const struct group* const disk = getgrnam ("disk");
        const gid_t group = status.st_gid == 0 || (disk && status.st_gid == disk->gr_gid) ? status.st_gid : 0;
        const mode_t mode = group == 0 ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP);

        // An entry for a user or group would outlive owner and mode.
        const int extended = acl_extended_fd (node);
        if (extended == -1 && errno != ENOTSUP)
            return false;
        if (extended == 1)
        {
            const acl_t minimal = acl_from_mode (mode);
            if (!minimal)
                return false;
            const int result = acl_set_fd (node, minimal);
            acl_free (minimal);
            if (result == -1)
                return false;
        }

        if (status.st_uid == 0 && status.st_gid == group && (status.st_mode & 07777 & ~mode) == 0 && extended != 1)
            return true;

        return fchown (node, 0, group) == 0 && fchmod (node, mode) == 0;
    }

    AttachedLoopDevice::BackingFile AttachedLoopDevice::BackingFile::Of (const FilePath& file)
    {
        BackingFile backingFile;
        try
        {
            backingFile.Path = std::string (file);
        }
        catch (const std::exception&)
        {
            return backingFile;
        }

        struct stat status;
        if (stat (backingFile.Path.c_str(), &status) == 0)
        {
            backingFile.Answers = true;
            backingFile.Device = status.st_dev;
            backingFile.Inode = status.st_ino;
        }
        else
        {
            backingFile.ServerGone = errno == ENOTCONN;
        }
        return backingFile;
    }

    bool AttachedLoopDevice::BackingFile::IsBehind (int loopDescriptor, dev_t loopDevice) const
    {
        loop_info64 status {};
        const bool deviceAnswers = ioctl (loopDescriptor, LOOP_GET_STATUS64, &status) == 0;
        if (deviceAnswers && Answers)
        {
            const dev_t boundDevice = static_cast<dev_t> (status.lo_device);
            return major (boundDevice) == major (Device) && minor (boundDevice) == minor (Device) && status.lo_inode == Inode;
        }

        // The kernel asks the backing file for its identity, which the file
        // of a FUSE server that is gone cannot give (but from what the
        // kernel still keeps of it, for a moment, on one side or the other).
        // Its path is then all that tells: it names a directory of this
        // program's own that the dead mount keeps, and the binding cannot
        // change while the descriptor holds the device. The kernel marks
        // the file of a dead connection as deleted.
        const bool serverGone = (deviceAnswers || errno == ENOTCONN) && (Answers || ServerGone);
        if (!serverGone)
            return false;

        const std::string boundPath = ReadAttribute (GetSysfsDirectory (loopDevice) + "/loop/backing_file");
        return boundPath == Path || boundPath == Path + DeletedFileMark;
    }

    AttachedLoopDevice::AttachedLoopDevice (const DevicePath& path, int descriptor, dev_t deviceNumber)
        : Path (path), Descriptor (descriptor), DeviceNumber (deviceNumber)
    {
    }

    AttachedLoopDevice::~AttachedLoopDevice ()
    {
        if (Descriptor != -1)
            close (Descriptor);
    }

    std::unique_ptr<AttachedLoopDevice> AttachedLoopDevice::Attach (const FilePath& file, bool readOnly)
    {
        const std::string filePath = file;
        const OwnedDescriptor backingFile (open (filePath.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (backingFile.Get() == -1)
            throw SystemException (SRC_POS, file);

        const OwnedDescriptor loopControl (open ("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (loopControl.Get() == -1)
            throw SystemException (SRC_POS, LoopControlPath);

        // This program's attaches, in any process, take their turns: two at
        // once would each find the other holding the device that the kernel
        // names free, and pass it over, and the next, in step until neither
        // has a device left to try. Only root opens the control device.
        while (flock (loopControl.Get(), LOCK_EX) == -1)
        {
            if (errno != EINTR)
                throw SystemException (SRC_POS, LoopControlPath);
        }

        loop_config configuration {};
        configuration.fd = static_cast<__u32> (backingFile.Get());
        configuration.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);

        // Devices not to try again; past them, the attach tries a device of
        // a higher number, which it adds when there is none.
        std::set<int> passedOver;
        int devicesPassedOver = 0;
        int bindsLost = 0;
        while (devicesPassedOver < MaxDevicesPassedOver && bindsLost < MaxBindsLost)
        {
            int number = ioctl (loopControl.Get(), LOOP_CTL_GET_FREE);
            if (number < 0)
                throw SystemException (SRC_POS, LoopControlPath);
            if (passedOver.count (number) != 0)
                number = AddDeviceAfter (loopControl.Get(), passedOver);

            const std::string node = "/dev/loop" + std::to_string (number);
            OwnedDescriptor device (open (node.c_str(), O_RDWR | O_CLOEXEC));
            if (device.Get() == -1)
            {
                // A device that another program adds just now has no node,
                // or none that opens, until the kernel has made it whole;
                // one removed just now has none any more.
                if (errno != ENOENT && errno != ENXIO)
                    throw SystemException (SRC_POS, node);
                passedOver.insert (number);
                ++devicesPassedOver;
                continue;
            }

            const dev_t deviceNumber = GetBlockDeviceNumber (device.Get());
            if (deviceNumber == 0)
                throw LoopDeviceSetupFailed (SRC_POS, DevicePath (node));

            // Bound meanwhile by another program: none of this one's to touch.
            if (!IsUnbound (device.Get()))
            {
                passedOver.insert (number);
                ++bindsLost;
                continue;
            }

            // Root's alone before anyone is looked for, so that nobody opens
            // it after the look; then nobody but this process may hold it.
            if (!ResetNodeAccess (device.Get()))
                throw SystemException (SRC_POS, node);
            if (IsHeldByAnother (deviceNumber))
            {
                passedOver.insert (number);
                ++devicesPassedOver;
                continue;
            }

            if (ioctl (device.Get(), LOOP_CONFIGURE, &configuration) == -1)
            {
                // Another program took the device between the kernel's
                // answer and this one's bind: the next free one is asked for.
                if (errno == EBUSY)
                {
                    passedOver.insert (number);
                    ++bindsLost;
                    continue;
                }
                throw SystemException (SRC_POS, file);
            }

            // On a FUSE file, direct I/O lets the device keep many requests
            // of up to its maximum size in flight; a kernel that refuses
            // that leaves it as attached, through the page cache.
            if (IsServedByFuse (backingFile.Get()))
                ioctl (device.Get(), LOOP_SET_DIRECT_IO, 1UL);

            return std::unique_ptr<AttachedLoopDevice> (new AttachedLoopDevice (DevicePath (node), device.Release(), deviceNumber));
        }

        throw LoopDeviceSetupFailed (SRC_POS, file);
    }

    AttachedLoopDeviceList AttachedLoopDevice::FindBoundTo (const BackingFile& file)
    {
        AttachedLoopDeviceList found;
        if (file.GetPath().empty())
            return found;

        const std::unique_ptr<DIR, DirectoryCloser> blockDevices (opendir ("/sys/block"));
        if (!blockDevices)
            return found;

        while (const dirent* entry = readdir (blockDevices.get()))
        {
            const std::string name = entry->d_name;
            if (name.compare (0, 4, "loop") != 0)
                continue;

            // The path the kernel shows picks the few devices worth opening;
            // each one is then asked through its own descriptor.
            const std::string sysfsDirectory = "/sys/block/" + name;
            const std::string boundPath = ReadAttribute (sysfsDirectory + "/loop/backing_file");
            if (boundPath != file.GetPath() && boundPath != file.GetPath() + DeletedFileMark)
                continue;

            const std::string node = "/dev/" + name;
            OwnedDescriptor device (open (node.c_str(), O_RDONLY | O_CLOEXEC));
            if (device.Get() == -1)
                continue;

            const dev_t deviceNumber = GetBlockDeviceNumber (device.Get());
            if (deviceNumber == 0 || ReadAttribute (sysfsDirectory + "/dev") != std::to_string (major (deviceNumber)) + ":" + std::to_string (minor (deviceNumber))
                || !file.IsBehind (device.Get(), deviceNumber))
                continue;

            found.emplace_back (new AttachedLoopDevice (DevicePath (node), device.Release(), deviceNumber));
        }
        return found;
    }

    void AttachedLoopDevice::KeepBound () const
    {
        loop_info64 status {};
        if (ioctl (Descriptor, LOOP_GET_STATUS64, &status) == -1)
            throw SystemException (SRC_POS, Path);

        status.lo_flags &= ~static_cast<__u32> (LO_FLAGS_AUTOCLEAR);
        if (ioctl (Descriptor, LOOP_SET_STATUS64, &status) == -1)
            throw SystemException (SRC_POS, Path);
    }

    void AttachedLoopDevice::Detach () const
    {
        // Unbound already: freed by its last holder.
        if (ioctl (Descriptor, LOOP_CLR_FD, 0) == -1 && errno != ENXIO)
            throw SystemException (SRC_POS, Path);
    }
}
