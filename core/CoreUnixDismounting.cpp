#include "core/CoreUnix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "core/CoreExceptions.h"
#include "core/mount/ForeignMounts.h"
#include "core/fuse/FuseControlRecord.h"
#include "core/fuse/FuseService.h"
#include "core/mount/MountRecord.h"
#include "core/system/NoFollowDirectory.h"
#include "core/system/ProcessScan.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        // How long the parts of a volume may take to let go once they are
        // taken down: a loop device that a prober (udev) holds for a moment,
        // a server that ends after its mount has gone.
        const int ReleaseTimeoutMs = 10000;
        const int ReleasePollMs = 20;
        // Between two runs of umount.
        const int UnmountRetryPauseMs = 100;

        // Between two looks at the mount namespaces of other processes.
        const int ForeignMountPauseMs = 200;

        bool WaitUntilReleased (const std::function<bool ()>& released, int pauseMs = ReleasePollMs)
        {
            for (int waited = 0; !released(); waited += pauseMs)
            {
                if (waited >= ReleaseTimeoutMs)
                    return false;
                Thread::Sleep (pauseMs);
            }
            return true;
        }

        // The device number of the filesystem mounted at the directory, from
        // what the kernel has at hand, so that a FUSE mount whose server is
        // gone answers too; 0 when it cannot be examined.
        dev_t GetFilesystemDevice (const DirectoryPath& directory)
        {
            struct statx status;
            if (statx (AT_FDCWD, std::string (directory).c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &status) == -1)
                return 0;
            return makedev (status.stx_dev_major, status.stx_dev_minor);
        }

        dev_t GetBlockDeviceNumber (const DevicePath& device)
        {
            struct stat status;
            return stat (std::string (device).c_str(), &status) == 0 && S_ISBLK (status.st_mode) ? status.st_rdev : 0;
        }

        // "/dev/loop3, held by 123 (less)": a part of a volume that is still
        // in use, and by whom where the system tells.
        std::string DescribeHeldPart (const std::string& part, const ProcessScan::ProcessSet& holders)
        {
            return holders.empty() ? part : part + ", held by " + ProcessScan::Describe (holders);
        }

        // The holders the user must close: not the processes of this
        // program (a command started inside the volume's directory, which
        // its service inherits), which let go as the command ends.
        ProcessScan::ProcessSet WithoutOwnProcesses (ProcessScan::ProcessSet holders)
        {
            for (pid_t own : ProcessScan::GetOwnProgramProcesses())
                holders.erase (own);
            return holders;
        }
    }

    SharedPtr<VolumeInfo> CoreUnix::DismountVolume (SharedPtr<VolumeInfo> mountedVolume, bool ignoreOpenFiles, bool syncVolumeInfo)
    {
        const DirectoryPath auxMountPoint = mountedVolume->AuxMountPoint;
        if (std::wstring (auxMountPoint).empty())
            throw VolumeNotMounted (SRC_POS);

        // The volume's parts as the system has them now, each known by what
        // it is: its server's mount by its id and device number in the
        // table, the loop devices bound to its image (or the kernel's
        // mappings), and what is mounted from those devices; and what its
        // record says the mount made. A server that was never mounted, or
        // is unmounted already, leaves the record alone.
        const SharedPtr<MountedFilesystem> auxMount = FindAuxMount (auxMountPoint);
        const std::unique_ptr<MountRecord> record = MountRecord::Open (auxMountPoint);
        if (!auxMount && !record)
            throw VolumeNotMounted (SRC_POS);
        // Of two dismounts of the volume at once, one takes it down: only
        // root's own processes can open the record to lock it.
        if (record && !record->TryLock())
            throw VolumeNotMounted (SRC_POS);

        const FilePath image = FuseService::GetVolumeImage (auxMountPoint);
        AttachedLoopDeviceList loopDevices = auxMount ? FindLoopDevices (image) : AttachedLoopDeviceList();
        std::list<DevicePath> devices;
        std::set<dev_t> deviceNumbers;
        if (auxMount)
            deviceNumbers.insert (auxMount->DeviceNumber);
        for (const std::unique_ptr<AttachedLoopDevice>& loopDevice : loopDevices)
        {
            devices.push_back (loopDevice->GetPath());
            deviceNumbers.insert (loopDevice->GetDeviceNumber());
        }

        const bool mappedByKernel = !std::wstring (mountedVolume->VirtualDevice).empty() && mountedVolume->VirtualDevice != mountedVolume->LoopDevice;
        if (mappedByKernel)
        {
            devices.push_back (mountedVolume->VirtualDevice);
            deviceNumbers.insert (GetBlockDeviceNumber (mountedVolume->VirtualDevice));
        }
        deviceNumbers.erase (0);

        DetachForeignMounts (deviceNumbers, ignoreOpenFiles);

        for (const DevicePath& device : devices)
            DismountDeviceFilesystems (device, ignoreOpenFiles);

        if (record)
            RemoveMadeMountDirectory (*record);
        else
            RemoveUnusedSlotDirectory (mountedVolume->SlotNumber);
        OnDismountStep (DismountStep::FilesystemsUnmounted);

        try
        {
            DismountNativeVolume (mountedVolume);
        }
        catch (const NotApplicable&)
        {
        }

        // Freed now, or by the last of their holders.
        for (const std::unique_ptr<AttachedLoopDevice>& loopDevice : loopDevices)
            loopDevice->Detach();
        loopDevices.clear();
        OnDismountStep (DismountStep::LoopDevicesDetached);

        // The server still runs: its record now holds the final counters and
        // whether the hidden volume's protection was triggered.
        if (auxMount && (syncVolumeInfo || mountedVolume->Protection == VolumeProtection::HiddenVolumeReadOnly))
        {
            sync();
            try
            {
                const SharedPtr<VolumeInfo> refreshed = FuseControlRecord::Read (auxMountPoint);
                refreshed->AuxMountPoint = auxMountPoint;
                refreshed->MountPoint = mountedVolume->MountPoint;
                mountedVolume = refreshed;
            }
            catch (const std::exception&)
            {
            }
        }

        // The image is let go of as its loop devices free themselves.
        if (auxMount && !WaitUntilReleased ([this, &image] { return FindLoopDevices (image).empty(); }))
        {
            // Let go of before the holders are looked for: this process is
            // one of them where it has a file of the volume open itself.
            std::list<std::pair<std::string, dev_t>> stillBound;
            for (const std::unique_ptr<AttachedLoopDevice>& loopDevice : FindLoopDevices (image))
                stillBound.emplace_back (loopDevice->GetPath(), loopDevice->GetDeviceNumber());

            std::string held;
            for (const auto& loopDevice : stillBound)
            {
                ProcessScan::ProcessSet holders = ProcessScan::GetHoldersOfDevice (loopDevice.second);
                const ProcessScan::ProcessSet foreignHolders = ForeignMounts::Find ({ loopDevice.second }).GetProcesses();
                holders.insert (foreignHolders.begin(), foreignHolders.end());
                held += (held.empty() ? "" : "; ") + DescribeHeldPart (loopDevice.first, WithoutOwnProcesses (holders));
            }

            // The server and its mount stay, so that the volume is still
            // listed, and dismounted once what holds the device lets go.
            throw VolumeStillHeld (SRC_POS, StringConverter::ToWide (held));
        }

        if (auxMount)
            DismountAuxMount (auxMountPoint, auxMount->MountId);
        OnDismountStep (DismountStep::ServerUnmounted);
        if (record)
            WaitForHostRelease (*record);

        try
        {
            RemoveAuxMountPoint (auxMountPoint);
        }
        catch (const std::exception&)
        {
        }
        OnDismountStep (DismountStep::AuxDirectoryRemoved);

        // The last of the mount's parts: its record, unless its directory
        // stays (busy in another namespace), which the record still names.
        if (record && !FilesystemPath (auxMountPoint).IsDirectory())
            record->Remove();

        VolumeEventArgs eventArgs (mountedVolume);
        VolumeDismountedEvent.Raise (eventArgs);
        return mountedVolume;
    }

    void CoreUnix::RemoveMadeMountDirectory (const MountRecord& record) const
    {
        // Made by a mount that ended before it mounted the filesystem there;
        // one that holds something, or has something mounted on it, stays.
        const DirectoryPath mountPoint (record.MountDirectory);
        if (!record.MountDirectoryMade || !IsDefaultMountPoint (mountPoint))
            return;
        try
        {
            if (mountPoint.IsDirectory() && IsMountPointAvailable (mountPoint))
                RemoveDefaultMountPoint (mountPoint);
        }
        catch (const std::exception&)
        {
        }
    }

    void CoreUnix::DetachForeignMounts (const std::set<dev_t>& deviceNumbers, bool ignoreOpenFiles) const
    {
        // Many namespaces live for a moment only (a command run in one of
        // its own, a volume's server making its own as it starts): one that
        // holds the volume is waited for like any other holder.
        ForeignMounts foreign;
        if (WaitUntilReleased ([&] { foreign = ForeignMounts::Find (deviceNumbers); return foreign.IsEmpty(); }, ForeignMountPauseMs))
            return;

        // Nothing is changed unless asked: unmounted here, the volume would
        // stay in use there, out of reach of this program.
        if (!ignoreOpenFiles)
            throw VolumeInUseElsewhere (SRC_POS, StringConverter::ToWide (ProcessScan::Describe (foreign.GetProcesses())));

        foreign.Detach();
    }

    void CoreUnix::DismountAuxMount (const DirectoryPath& auxMountPoint, int mountId) const
    {
        // Unmounting ends the server; only the mount of that id, found there
        // again, is unmounted. A moment's reader of its record (a listing)
        // keeps the mount busy once the devices are free.
        const bool unmounted = WaitUntilReleased ([&] ()
        {
            try
            {
                NoFollowDirectory::Unmount (auxMountPoint, false, mountId);
                return true;
            }
            catch (const std::exception&)
            {
                const SharedPtr<MountedFilesystem> auxMount = FindAuxMount (auxMountPoint);
                if (!auxMount || auxMount->MountId != mountId)
                    throw VolumeNotMounted (SRC_POS);
                return false;
            }
        }, UnmountRetryPauseMs);
        if (unmounted)
            return;

        throw VolumeStillHeld (SRC_POS, StringConverter::ToWide (DescribeHeldPart (auxMountPoint,
            ProcessScan::GetHoldersOfDevice (GetFilesystemDevice (auxMountPoint)))));
    }

    void CoreUnix::DismountDeviceFilesystems (const DevicePath& device, bool ignoreOpenFiles)
    {
        std::list<DirectoryPath> unmounted;
        try
        {
            unmounted = UnmountDeviceFilesystems (device, ignoreOpenFiles);
        }
        catch (const std::exception&)
        {
            // Gone meanwhile: another dismount of the volume took it.
            if (GetMountedFilesystems (device).empty())
                throw VolumeNotMounted (SRC_POS);
            throw;
        }

        // A directory that held something before the mount stays, with
        // a warning; the volume goes all the same.
        for (const DirectoryPath& mountPoint : unmounted)
        {
            if (!IsDefaultMountPoint (mountPoint))
                continue;
            try
            {
                RemoveDefaultMountPoint (mountPoint);
            }
            catch (const std::exception& e)
            {
                ExceptionEventArgs warningArgs (e);
                WarningEvent.Raise (warningArgs);
            }
        }
    }

    void CoreUnix::RemoveUnusedSlotDirectory (VolumeSlotNumber slotNumber) const
    {
        // Made by a mount that ended before it mounted the filesystem there;
        // one that holds something, or has something mounted on it, stays.
        try
        {
            const DirectoryPath mountPoint = SlotNumberToMountPoint (slotNumber);
            if (IsDefaultMountPoint (mountPoint) && mountPoint.IsDirectory() && IsMountPointAvailable (mountPoint))
                RemoveDefaultMountPoint (mountPoint);
        }
        catch (const std::exception&)
        {
            // No slot of this program's, or a directory that stays.
        }
    }

    void CoreUnix::WaitForHostRelease (const MountRecord& record) const
    {
        // The server holds its record for as long as it serves; nothing
        // else that holds the host keeps the dismount waiting.
        if (WaitUntilReleased ([&record] { return !record.IsServing(); }))
            return;

        throw VolumeStillHeld (SRC_POS, StringConverter::ToWide (DescribeHeldPart (std::string (FilesystemPath (record.VolumePath)),
            ProcessScan::GetHoldersOfFile (record.HostDevice, record.HostInode))));
    }
}
