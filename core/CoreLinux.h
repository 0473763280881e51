#ifndef VARNHOLDE_CORE_CORELINUX_H
#define VARNHOLDE_CORE_CORELINUX_H

#include "core/CoreUnix.h"

namespace Varnholde
{
    // The concrete core: loop devices held by descriptor, the mount table,
    // the host's disks and partitions, owner options for filesystems
    // without Unix permissions, and volumes that the kernel decrypts
    // through the device mapper.
    class CoreLinux : public CoreUnix
    {
    public:
        CoreLinux () { }
        ~CoreLinux () override { }

        HostDeviceList GetHostDevices (bool pathListOnly = false) const override;

    protected:
        std::unique_ptr<AttachedLoopDevice> AttachFileToLoopDevice (const FilePath& filePath, bool readOnly) const override;
        void DismountNativeVolume (SharedPtr<VolumeInfo> mountedVolume) const override;
        AttachedLoopDeviceList FindLoopDevices (const FilePath& backingFile) const override;
        MountedFilesystemList GetMountedFilesystems (const DevicePath& devicePath = DevicePath(),
            const DirectoryPath& mountPoint = DirectoryPath()) const override;
        void MountFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, const std::string& filesystemType,
            bool readOnly, const std::string& systemMountOptions) const override;
        // Lets the kernel decrypt the volume through device-mapper "crypt"
        // targets, one per cipher; NotApplicable when it cannot, so that the
        // caller serves the image through a loop device instead.
        void MountVolumeNative (SharedPtr<Volume> volume, MountOptions& options, const DirectoryPath& auxMountPoint) const override;

        // Where the kernel lists its block devices and describes how they
        // relate; a test points them at tables and trees of its own.
        virtual FilePath GetPartitionListPath () const { return FilePath ("/proc/partitions"); }
        virtual std::string GetSysfsPath () const { return "/sys"; }
        // The ciphers the kernel's crypto API offers, and the directory of
        // the device-mapper nodes; a test presents its own.
        virtual FilePath GetKernelCryptoListPath () const { return FilePath ("/proc/crypto"); }
        virtual std::string GetDeviceMapperDirectory () const { return "/dev/mapper/"; }
    };
}

#endif
