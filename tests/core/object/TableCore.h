#ifndef VARNHOLDE_TESTS_CORE_OBJECT_TABLECORE_H
#define VARNHOLDE_TESTS_CORE_OBJECT_TABLECORE_H

#include <set>
#include <string>
#include <vector>

#include "core/CoreUnix.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    // A Unix core whose mount table and mounted volumes are tables the test
    // fills, so that the rules built on them can be checked against any
    // system state without privileges. Every other operation is the real one.
    class TableCore : public CoreUnix
    {
    public:
        using CoreUnix::AttachFileToLoopDevice;
        using CoreUnix::FindLoopDevices;
        using CoreUnix::DismountNativeVolume;
        using CoreUnix::FilesystemSupportsUnixPermissions;
        using CoreUnix::GetDefaultMountPointPrefix;
        using CoreUnix::GetFuseMountDirPrefix;
        using CoreUnix::GetRealGroupId;
        using CoreUnix::GetRealUserId;
        using CoreUnix::GetTempDirectory;
        using CoreUnix::IsDefaultMountPoint;
        using CoreUnix::MountFilesystem;
        using CoreUnix::MountVolumeNative;

        void AddMountedFilesystem (const std::string& device, const std::string& mountPoint, const std::string& type = "ext4")
        {
            SharedPtr<MountedFilesystem> filesystem (new MountedFilesystem);
            filesystem->Device = DevicePath (device);
            filesystem->MountPoint = DirectoryPath (mountPoint);
            filesystem->Type = type;
            MountTable.push_back (filesystem);
        }

        void AddMountedVolume (VolumeSlotNumber slotNumber, const std::string& path)
        {
            SharedPtr<VolumeInfo> volume (new VolumeInfo);
            volume->SlotNumber = slotNumber;
            volume->Path = VolumePath (std::wstring (FilesystemPath (path)));
            MountedVolumes.push_back (volume);
        }

        HostDeviceList GetHostDevices (bool) const override { return HostDeviceList(); }
        // The table's mounts hold no records.
        std::set<VolumeSlotNumber> GetClaimedSlotNumbers () const override { return std::set<VolumeSlotNumber>(); }

        VolumeInfoList GetMountedVolumes (const VolumePath& volumePath = VolumePath()) const override
        {
            VolumeInfoList volumes;
            for (const SharedPtr<VolumeInfo>& volume : MountedVolumes)
            {
                if (volumePath.IsEmpty() || volume->Path == volumePath)
                    volumes.push_back (volume);
            }
            return volumes;
        }

        // Exact matches, as the system's table is read.
        MountedFilesystemList GetMountedFilesystems (const DevicePath& devicePath = DevicePath(),
            const DirectoryPath& mountPoint = DirectoryPath()) const override
        {
            MountPointQueries.push_back (mountPoint);
            if (FailingMountPointQueries.count (mountPoint) != 0)
                throw SystemException (SRC_POS, mountPoint);

            MountedFilesystemList filesystems;
            for (const SharedPtr<MountedFilesystem>& filesystem : MountTable)
            {
                if ((std::wstring (devicePath).empty() || filesystem->Device == devicePath)
                    && (std::wstring (mountPoint).empty() || filesystem->MountPoint == mountPoint))
                    filesystems.push_back (filesystem);
            }
            return filesystems;
        }

        MountedFilesystemList MountTable;
        VolumeInfoList MountedVolumes;
        // Queries for these mount points fail as an unreadable table would.
        std::set<std::wstring> FailingMountPointQueries;
        // The mount-point filter of every query, in order.
        mutable std::vector<std::wstring> MountPointQueries;
    };
}

#endif
