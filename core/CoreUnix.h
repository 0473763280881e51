#ifndef VARNHOLDE_CORE_COREUNIX_H
#define VARNHOLDE_CORE_COREUNIX_H

#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

#include "core/CoreBase.h"
#include "core/mount/AttachedLoopDevice.h"
#include "core/mount/MountRecord.h"
#include "core/system/RequesterIdentity.h"
#include "core/system/RootOwnedDirectory.h"

namespace Varnholde
{
    // The Unix core: a mounted volume is a FUSE server serving the decrypted
    // image, a virtual block device over it, and the volume's own filesystem
    // mounted from that device. Mount points and auxiliary directories are
    // derived from the environment on every call.
    class CoreUnix : public CoreBase
    {
    public:
        // Ignores SIGPIPE for the whole process and sets the locale from the
        // environment, falling back to en_US.UTF-8 where that gives "C".
        CoreUnix ();
        ~CoreUnix () override { }

        void CheckFilesystem (SharedPtr<VolumeInfo> mountedVolume, bool repair = false) const override;
        void CreateFilesystem (SharedPtr<VolumeInfo> mountedVolume, CreatedFilesystemType::Enum filesystem) const override;
        void DismountFilesystem (const DirectoryPath& mountPoint, bool force) const override;
        SharedPtr<VolumeInfo> DismountVolume (SharedPtr<VolumeInfo> mountedVolume, bool ignoreOpenFiles = false, bool syncVolumeInfo = false) override;
        bool FilesystemSupportsLargeFiles (const FilePath& filePath) const override;
        DirectoryPath GetDeviceMountPoint (const DevicePath& devicePath) const override;
        uint32 GetDeviceSectorSize (const DevicePath& devicePath) const override;
        uint64 GetDeviceSize (const DevicePath& devicePath) const override;
        int GetOSMajorVersion () const override;
        int GetOSMinorVersion () const override;
        VolumeInfoList GetMountedVolumes (const VolumePath& volumePath = VolumePath()) const override;
        bool HasAdminPrivileges () const override;
        bool IsDevicePresent (const DevicePath& device) const override;
        bool IsInPortableMode () const override { return false; }
        bool IsMountPointAvailable (const DirectoryPath& mountPoint) const override;
        bool IsOSVersion (int major, int minor) const override;
        bool IsOSVersionLower (int major, int minor) const override;
        bool IsPasswordCacheEmpty () const override;
        VolumeSlotNumber MountPointToSlotNumber (const DirectoryPath& mountPoint) const override;
        // Keyfiles are applied once, in the user's process, before the
        // options come here (CoreServiceProxy): the options carry the
        // password they made, and a keyfile list is refused.
        SharedPtr<VolumeInfo> MountVolume (MountOptions& options) override;
        void SetFileOwner (const FilesystemPath& path, const UserId& owner) const override;
        DirectoryPath SlotNumberToMountPoint (VolumeSlotNumber slotNumber) const override;
        void WipePasswordCache () const override;

        // Public for the elevated core service, which checks requests against them.
        // The user and group who asked through sudo (SUDO_UID, SUDO_GID), else the process's own.
        virtual uid_t GetRealUserId () const;
        virtual gid_t GetRealGroupId () const;
        // Whether the program may create and remove this directory as a mount
        // point of its own: its text is exactly a slot's mount point under an
        // absolute prefix (SlotNumberToMountPoint), nothing resolved. Text
        // that merely begins like one ("<prefix>1/../../etc", "<prefix>01",
        // a path through a link) is not.
        bool IsDefaultMountPoint (const DirectoryPath& mountPoint) const;
        // Set by the elevated service that acts for a user who is not root:
        // from then on hosts and devices are opened as that user, filesystems
        // mounted only with the options, types and directories allowed to
        // users, and unmounted without following links. Unset, the core acts
        // for itself.
        void SetRequester (SharedPtr<RequesterIdentity> requester) { Requester = requester; }
        // The volumes listed whose server is gone, and those known from
        // their records alone; for a Requester, only those recorded for it.
        VolumeInfoList GetStrandedVolumes () const;
        // Whether something that only root can tell the owner of may be
        // left over: a record in root's record directory without a
        // server's mount in the mount table. Asks nothing of root.
        bool HasUnservedRecords () const;
        SharedPtr<RequesterIdentity> GetRequester () const { return Requester; }

    protected:
        // The slots of every record of a mount, the starting ones too: a
        // new mount's record may not take them.
        std::set<VolumeSlotNumber> GetClaimedSlotNumbers () const override;

        // The steps of a mount, each one reached once the step is done.
        struct MountStep
        {
            enum Enum
            {
                VolumeOpened,
                ServerMounted,
                MountDirectoryCreated,
                LoopDeviceAttached,
                DeviceInfoSent,
                DeviceTakenOver
            };
        };

        // The steps of a dismount, each one reached once the step is done.
        struct DismountStep
        {
            enum Enum
            {
                FilesystemsUnmounted,
                LoopDevicesDetached,
                ServerUnmounted,
                AuxDirectoryRemoved
            };
        };

        // A default mount point (IsDefaultMountPoint) made in the prefix's
        // directory, which must be root's alone (RootOwnedDirectory), root's
        // too, mode 0700; none when it exists already.
        // MountPointNotPermitted naming it when that directory is not root's alone.
        std::optional<RootOwnedDirectory::EntryIdentity> CreateDefaultMountPoint (const DirectoryPath& mountPoint) const;
        void RemoveDefaultMountPoint (const DirectoryPath& mountPoint) const;
        // Only the directory that CreateDefaultMountPoint made, should the
        // name lead to it still.
        void RemoveCreatedMountPoint (const DirectoryPath& mountPoint, const RootOwnedDirectory::EntryIdentity& created) const;
        // Unmounts every filesystem that the mount table shows mounted from
        // the device, found by its number, never by the table's source text;
        // newest first, each through its mount point without following links
        // and only while the mount there is still the one listed. Returns
        // their mount points. Forced: synced first, and a busy one detached.
        std::list<DirectoryPath> UnmountDeviceFilesystems (const DevicePath& devicePath, bool force) const;

        // A loop device bound to the file and held by the object returned:
        // a process that ends before the device is mounted or mapped leaves
        // it free (see AttachedLoopDevice).
        virtual std::unique_ptr<AttachedLoopDevice> AttachFileToLoopDevice (const FilePath& filePath, bool readOnly) const;
        virtual void DismountNativeVolume (SharedPtr<VolumeInfo> mountedVolume) const;
        // The loop devices now bound to the file, each held; none where
        // there are no loop devices.
        virtual AttachedLoopDeviceList FindLoopDevices (const FilePath& backingFile) const;
        // False for a device whose first sector carries an NTFS, FAT or exFAT signature.
        virtual bool FilesystemSupportsUnixPermissions (const DevicePath& devicePath) const;
        // The name of the filesystem that the device's first sector shows to
        // know no owners ("NTFS", "FAT", "FAT32", "exFAT"); empty for any other.
        // Throws when the sector cannot be read.
        std::string FindOwnerlessFilesystem (const DevicePath& devicePath) const;
        virtual std::string GetDefaultMountPointPrefix () const;
        virtual std::string GetFuseMountDirPrefix () const { return ".varnholde_aux_mnt"; }
        // The mount table's entries, in its order: those mounted from the
        // device given, known by its number (whatever the entries' source
        // texts say), and on the mount point given (the exact text); either
        // filter may be empty.
        virtual MountedFilesystemList GetMountedFilesystems (const DevicePath& devicePath = DevicePath(),
            const DirectoryPath& mountPoint = DirectoryPath()) const = 0;
        // What is known of a volume whose server is gone, or was never
        // mounted, under its auxiliary mount point: its slot and path from
        // its record, its loop device from the system (without a record, the
        // slot of a default mount point, and no path). It has no serial
        // instance number, which only a running server gives.
        SharedPtr<VolumeInfo> GetStrandedVolume (const DirectoryPath& auxMountPoint) const;
        // Sets the devices of a volume served through its image to the loop
        // device the kernel binds to the image now: the one its server was
        // told of is only a name, which another mount may have taken since,
        // and a mount that was interrupted may never have told it.
        void SetImageLoopDevice (VolumeInfo& mountedVolume) const;
        virtual std::string GetTempDirectory () const;
        virtual void MountFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, const std::string& filesystemType,
            bool readOnly, const std::string& systemMountOptions) const;
        virtual void MountAuxVolumeImage (const DirectoryPath& auxMountPoint, MountOptions& options) const;
        virtual void MountVolumeNative (SharedPtr<Volume> volume, MountOptions& options, const DirectoryPath& auxMountPoint) const;
        // Called as each step of a mount is done: a test ends the mounting
        // process there, as an interruption would, to see that no step
        // leaves a mount that the program cannot list and take down.
        virtual void OnMountStep (MountStep::Enum) const { }
        // The same for the steps of a dismount.
        virtual void OnDismountStep (DismountStep::Enum) const { }
        // The volume's server, on a new auxiliary mount point, in the slot of
        // the options, or in the next free one when another mount took the
        // same slot at the same moment and the slot was not asked for.
        DirectoryPath MountVolumeServerInFreeSlot (SharedPtr<Volume> volume, MountOptions& options, bool slotChosenHere);
        // The volume's device, with its filesystem mounted where the options
        // ask: the kernel's mappings where they serve it, else the server's
        // image through a loop device.
        void MountVolumeDevice (SharedPtr<Volume> volume, MountOptions& options, const DirectoryPath& auxMountPoint) const;

        // The Requester's share of the operations above.
        // The mount directory once the slot has filled it in, before anything
        // is built: the user's own and free, or a default mount point still
        // to be made; the elevated service checked the other fields already.
        void CheckRequesterMountPoint (const MountOptions& options) const;
        void MountRequesterFilesystem (const DevicePath& devicePath, const DirectoryPath& mountPoint, std::string filesystemType,
            bool readOnly, const std::string& systemMountOptions) const;
        SharedPtr<Volume> OpenRequesterVolume (MountOptions& options) const;

        // The volume the options name; a host that can only be read is
        // opened read-only, and the options' protection says so.
        SharedPtr<Volume> OpenVolumeToMount (MountOptions& options);

        SharedPtr<RequesterIdentity> Requester;

    private:
        // The steps of DismountVolume. Another namespace that holds the
        // volume's mounts either refuses the dismount, with nothing changed
        // (VolumeInUseElsewhere), or has them detached there too.
        void DetachForeignMounts (const std::set<dev_t>& deviceNumbers, bool ignoreOpenFiles) const;
        void DismountAuxMount (const DirectoryPath& auxMountPoint, int mountId) const;
        void DismountDeviceFilesystems (const DevicePath& device, bool ignoreOpenFiles);
        // Only a directory named as this program names them, in a temporary
        // directory that is root's alone.
        void RemoveAuxMountPoint (const DirectoryPath& auxMountPoint) const;
        void RemoveUnusedSlotDirectory (VolumeSlotNumber slotNumber) const;
        // Returns once no server holds the host recorded any longer; the
        // host is known by its device and inode, never opened by a name.
        void WaitForHostRelease (const MountRecord& record) const;
        // The server's mount on the auxiliary mount point as the table has
        // it now: a FUSE mount of root's; none when there is none.
        SharedPtr<MountedFilesystem> FindAuxMount (const DirectoryPath& auxMountPoint) const;
        // The mount directory this mount made, when it is empty and unused.
        void RemoveMadeMountDirectory (const MountRecord& record) const;
    };
}

#endif
