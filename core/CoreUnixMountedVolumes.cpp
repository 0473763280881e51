#include "core/CoreUnix.h"

#include <cerrno>
#include <memory>
#include <set>

#include "core/fuse/FuseControlRecord.h"
#include "core/fuse/FuseService.h"
#include "core/mount/AuxMountPointName.h"
#include "core/mount/MountRecord.h"
#include "core/mount/RecordDirectory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Anyone may mount a FUSE filesystem of their own under a name that
        // looks like ours, and serve a made-up volume record in it; only
        // what root mounted there is taken for ours. The kernel names the
        // mounting user in the options of every FUSE mount.
        bool IsRootFuseMount (const MountedFilesystem& mountedFilesystem)
        {
            const std::string& type = mountedFilesystem.Type;
            if (type != "fuse" && type.compare (0, 5, "fuse.") != 0)
                return false;

            for (const std::string& option : StringConverter::Split (mountedFilesystem.Options, ","))
            {
                if (option == "user_id=0")
                    return true;
            }
            return false;
        }

        // Where the filesystem of a served volume is mounted now; a record of
        // a volume whose filesystem is not mounted keeps its own.
        void SetMountPoint (const CoreBase& core, VolumeInfo& mountedVolume)
        {
            if (!std::wstring (mountedVolume.VirtualDevice).empty())
            {
                const DirectoryPath mountPoint = core.GetDeviceMountPoint (mountedVolume.VirtualDevice);
                if (!std::wstring (mountPoint).empty())
                    mountedVolume.MountPoint = mountPoint;
            }
        }
    }

    std::set<VolumeSlotNumber> CoreUnix::GetClaimedSlotNumbers () const
    {
        return MountRecord::FindSlotNumbers();
    }

    VolumeInfoList CoreUnix::GetMountedVolumes (const VolumePath& volumePath) const
    {
        VolumeInfoList mountedVolumes;
        std::set<std::wstring> auxMountPoints;
        const auto add = [&] (const SharedPtr<VolumeInfo>& mountedVolume, const DirectoryPath& auxMountPoint)
        {
            auxMountPoints.insert (auxMountPoint);
            if (!volumePath.IsEmpty() && mountedVolume->Path != volumePath)
                return false;

            mountedVolume->AuxMountPoint = auxMountPoint;
            SetImageLoopDevice (*mountedVolume);
            SetMountPoint (*this, *mountedVolume);
            mountedVolumes.push_back (mountedVolume);
            return !volumePath.IsEmpty();
        };

        for (const SharedPtr<MountedFilesystem>& mountedFilesystem : GetMountedFilesystems())
        {
            if (!AuxMountPointName::Is (mountedFilesystem->MountPoint, GetFuseMountDirPrefix()) || !IsRootFuseMount (*mountedFilesystem))
                continue;

            SharedPtr<VolumeInfo> mountedVolume;
            try
            {
                mountedVolume = FuseControlRecord::Read (mountedFilesystem->MountPoint);
            }
            catch (const SystemException& e)
            {
                // A server gone, and its watcher with it, leaves its mount
                // behind: listed with what its record and the system still
                // show of it, so that it can be dismounted.
                if (e.GetErrorCode() != ENOTCONN)
                    continue;
                mountedVolume = GetStrandedVolume (mountedFilesystem->MountPoint);
            }
            catch (const std::exception&)
            {
                // Not a server of ours, or one that does not answer as ours.
                continue;
            }

            if (add (mountedVolume, mountedFilesystem->MountPoint))
                return mountedVolumes;
        }

        // What a mount killed before its server was mounted, or a dismount
        // killed after, left: known from its record alone. A record that a
        // mount or its server holds is a mount's that runs (starting, or
        // served in another mount namespace): not left over.
        for (const DirectoryPath& auxMountPoint : MountRecord::FindAll())
        {
            if (auxMountPoints.count (auxMountPoint) != 0 || !AuxMountPointName::Is (auxMountPoint, GetFuseMountDirPrefix()))
                continue;
            const std::unique_ptr<MountRecord> record = MountRecord::Open (auxMountPoint);
            if (!record || record->IsServing())
                continue;
            if (add (GetStrandedVolume (auxMountPoint), auxMountPoint))
                break;
        }

        return mountedVolumes;
    }

    VolumeInfoList CoreUnix::GetStrandedVolumes () const
    {
        VolumeInfoList strandedVolumes;
        for (const SharedPtr<VolumeInfo>& mountedVolume : GetMountedVolumes())
        {
            if (mountedVolume->SerialInstanceNumber != 0)
                continue;
            if (Requester)
            {
                const std::unique_ptr<MountRecord> record = MountRecord::Open (mountedVolume->AuxMountPoint);
                if (!record || record->Owner != Requester->GetUserId())
                    continue;
            }
            strandedVolumes.push_back (mountedVolume);
        }
        return strandedVolumes;
    }

    bool CoreUnix::HasUnservedRecords () const
    {
        std::set<std::string> served;
        for (const SharedPtr<MountedFilesystem>& mountedFilesystem : GetMountedFilesystems())
        {
            const std::string auxMountPoint = mountedFilesystem->MountPoint;
            if (AuxMountPointName::Is (auxMountPoint, GetFuseMountDirPrefix()) && IsRootFuseMount (*mountedFilesystem))
                served.insert (MountRecord::GetRecordName (auxMountPoint.substr (auxMountPoint.rfind ('/') + 1)));
        }

        for (const std::string& recordName : RecordDirectory::ListRecordNames())
        {
            if (served.count (recordName) == 0)
                return true;
        }
        return false;
    }

    SharedPtr<MountedFilesystem> CoreUnix::FindAuxMount (const DirectoryPath& auxMountPoint) const
    {
        // The last is the one on top, which an unmount there reaches.
        SharedPtr<MountedFilesystem> auxMount;
        for (const SharedPtr<MountedFilesystem>& mountedFilesystem : GetMountedFilesystems (DevicePath(), auxMountPoint))
        {
            if (IsRootFuseMount (*mountedFilesystem))
                auxMount = mountedFilesystem;
        }
        return auxMount;
    }

    SharedPtr<VolumeInfo> CoreUnix::GetStrandedVolume (const DirectoryPath& auxMountPoint) const
    {
        SharedPtr<VolumeInfo> strandedVolume (new VolumeInfo);
        strandedVolume->AuxMountPoint = auxMountPoint;
        SetImageLoopDevice (*strandedVolume);

        if (const std::unique_ptr<MountRecord> record = MountRecord::Open (auxMountPoint))
        {
            strandedVolume->SlotNumber = record->SlotNumber;
            strandedVolume->Path = VolumePath (record->VolumePath);
            // Where its filesystem went, mounted there still or not: the
            // user names a leftover by it as by a volume.
            strandedVolume->MountPoint = DirectoryPath (record->MountDirectory);
            return strandedVolume;
        }

        // Without a record, the slot shows only in a default mount point's name.
        const DirectoryPath mountPoint = std::wstring (strandedVolume->VirtualDevice).empty() ? DirectoryPath() : GetDeviceMountPoint (strandedVolume->VirtualDevice);
        if (!std::wstring (mountPoint).empty() && IsDefaultMountPoint (mountPoint))
        {
            try
            {
                strandedVolume->SlotNumber = StringConverter::ToUInt32 (StringConverter::GetTrailingNumber (std::string (mountPoint)));
            }
            catch (const ParameterIncorrect&)
            {
            }
        }
        return strandedVolume;
    }

    void CoreUnix::SetImageLoopDevice (VolumeInfo& mountedVolume) const
    {
        // A volume the kernel's mappings serve names other devices; loop
        // devices can only be asked with administrator rights.
        const bool servedThroughImage = std::wstring (mountedVolume.VirtualDevice).empty() || mountedVolume.VirtualDevice == mountedVolume.LoopDevice;
        if (!servedThroughImage || !HasAdminPrivileges())
            return;

        const AttachedLoopDeviceList loopDevices = FindLoopDevices (FuseService::GetVolumeImage (mountedVolume.AuxMountPoint));
        const DevicePath loopDevice = loopDevices.empty() ? DevicePath() : loopDevices.front()->GetPath();
        mountedVolume.VirtualDevice = loopDevice;
        mountedVolume.LoopDevice = loopDevice;
    }
}
