#include "core/CoreUnix.h"

#include <blkid/blkid.h>

#include <cerrno>
#include <type_traits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/CoreExceptions.h"
#include "core/fuse/FuseControlRecord.h"
#include "core/fuse/FuseService.h"
#include "core/mount/AuxMountPointName.h"
#include "core/mount/MountRecord.h"
#include "core/mount/MountedHostLock.h"
#include "core/mount/RecordDirectory.h"
#include "core/system/RootOwnedDirectory.h"
#include "core/system/UndoStack.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Names taken already make the choice again, a bounded number of times.
        const int AuxMountPointAttempts = 100;

        // The temporary directory, when it is root's alone (RootOwnedDirectory;
        // sticky, as /tmp, will do), in the canonical form in which the mount
        // table names it; an empty one is the root.
        std::unique_ptr<RootOwnedDirectory> OpenTemporaryDirectory (const std::string& tempDirectory)
        {
            const std::string directory = tempDirectory.empty() ? "/" : tempDirectory;
            const std::unique_ptr<char, decltype (&std::free)> resolved (realpath (directory.c_str(), nullptr), &std::free);
            try
            {
                return std::unique_ptr<RootOwnedDirectory> (new RootOwnedDirectory (DirectoryPath (resolved ? resolved.get() : directory), true));
            }
            catch (const MountPointNotPermitted&)
            {
                throw TemporaryDirectoryFailure (SRC_POS, DirectoryPath (directory));
            }
        }

        // Never throws: a record that stays is found and removed by a later dismount.
        void RemoveRecord (const MountRecord& record)
        {
            try
            {
                record.Remove();
            }
            catch (const std::exception&)
            {
            }
        }

        // An auxiliary mount point just made: the directory that holds it,
        // held open, its name there, what it is, and the mount's record.
        struct CreatedAuxMountPoint
        {
            std::unique_ptr<RootOwnedDirectory> Parent;
            std::string Name;
            RootOwnedDirectory::EntryIdentity Identity;
            std::unique_ptr<MountRecord> Record;
        };

        // What a new mount is for: written into its record before anything
        // of the mount is made.
        struct MountRecordFields
        {
            VolumeSlotNumber SlotNumber;
            std::wstring VolumePath;
            uid_t Owner;
            struct stat Host;
        };

        // A new auxiliary mount point, root's, mode 0500, under a name that
        // this call alone has made: whatever exists already is someone else's.
        // Its record is made first, in root's record directory, so that no
        // moment leaves the directory without one; it takes the slot and
        // the host (VolumeSlotUnavailable, VolumeAlreadyMounted).
        CreatedAuxMountPoint CreateAuxMountPoint (const std::string& tempDirectory, const std::string& dirPrefix, const MountRecordFields& fields)
        {
            std::unique_ptr<RootOwnedDirectory> directory = OpenTemporaryDirectory (tempDirectory);
            const std::unique_ptr<RootOwnedDirectory> records = RecordDirectory::Open();
            for (int attempt = 0; attempt < AuxMountPointAttempts; ++attempt)
            {
                const std::string name = AuxMountPointName::Choose (dirPrefix);
                std::unique_ptr<MountRecord> record;
                try
                {
                    record = MountRecord::Create (*records, directory->GetEntryPath (name), fields.SlotNumber, fields.VolumePath, fields.Owner,
                        fields.Host.st_dev, fields.Host.st_ino);
                    if (!record)
                        continue;
                    const std::optional<RootOwnedDirectory::EntryIdentity> created =
                        directory->CreateDirectory (name, S_IRUSR | S_IXUSR, static_cast<uid_t> (-1), static_cast<gid_t> (-1));
                    if (created)
                        return CreatedAuxMountPoint { std::move (directory), name, *created, std::move (record) };
                    record->Remove();
                }
                catch (const SystemException&)
                {
                    if (record)
                        RemoveRecord (*record);
                    throw TemporaryDirectoryFailure (SRC_POS, directory->GetEntryPath (name));
                }
            }
            throw TemporaryDirectoryFailure (SRC_POS, directory->GetEntryPath (dirPrefix));
        }

        // Only a directory of ours, and only in a temporary directory that is root's alone.
        void RemoveAuxMountPoint (const DirectoryPath& auxMountPoint, const std::string& dirPrefix)
        {
            const std::string path = auxMountPoint;
            if (!AuxMountPointName::Is (path, dirPrefix))
                throw ParameterIncorrect (SRC_POS, auxMountPoint);

            const size_t nameStart = path.rfind ('/') + 1;
            RootOwnedDirectory (DirectoryPath (nameStart == 1 ? "/" : path.substr (0, nameStart - 1)), true).RemoveDirectory (path.substr (nameStart));
        }

        // Whether the device carries no filesystem, nor anything else a probe
        // recognises; false when it cannot be told.
        bool HoldsNoFilesystem (const DevicePath& device)
        {
            const std::string devicePath = device;
            const std::unique_ptr<std::remove_pointer<blkid_probe>::type, decltype (&blkid_free_probe)> probe (
                blkid_new_probe_from_filename (devicePath.c_str()), &blkid_free_probe);
            const int nothingFound = 1;
            return probe && blkid_probe_enable_superblocks (probe.get(), 1) == 0 && blkid_do_safeprobe (probe.get()) == nothingFound;
        }

        // Errors with which only a read-only open of the host can succeed.
        bool IsReadOnlyHostError (int64 errorCode)
        {
            return errorCode == EPERM || errorCode == EACCES || errorCode == EROFS;
        }

        // Takes down what a failed mount built on its auxiliary mount point:
        // the dismount finds each part by what it is, and the kernel's
        // mappings by what the server was told. The volume is looked up
        // there and not in the list of mounted volumes, which may be what
        // failed. It names no slot: a slot's directory that this mount did
        // not make is someone else's, and one that it made goes by its
        // identity (see MountVolume).
        void UndoMount (CoreBase& core, const VolumePath& volumePath, const DirectoryPath& auxMountPoint)
        {
            SharedPtr<VolumeInfo> leftover;
            try
            {
                leftover = FuseControlRecord::Read (auxMountPoint);
            }
            catch (const std::exception&)
            {
                leftover.Reset (new VolumeInfo);
                leftover->Path = volumePath;
            }
            leftover->AuxMountPoint = auxMountPoint;
            leftover->SlotNumber = 0;

            try
            {
                core.DismountVolume (leftover, false, false);
            }
            catch (const std::exception&)
            {
            }
        }
    }

    void CoreUnix::MountAuxVolumeImage (const DirectoryPath& auxMountPoint, MountOptions& options) const
    {
        // Held here until a filesystem holds it: whatever fails or ends this
        // process before, the kernel frees the device as this holder goes.
        const bool readOnly = options.Protection == VolumeProtection::ReadOnly;
        const std::unique_ptr<AttachedLoopDevice> loopDevice = AttachFileToLoopDevice (FuseService::GetVolumeImage (auxMountPoint), readOnly);
        OnMountStep (MountStep::LoopDeviceAttached);

        // Written while this holder alone keeps the device: from here on
        // something else may hold it.
        if (const std::unique_ptr<MountRecord> record = MountRecord::Open (auxMountPoint))
        {
            record->LoopDevice = loopDevice->GetDeviceNumber();
            record->LoopDeviceNode = loopDevice->GetPath();
            record->Write();
        }

        FuseService::SendAuxDeviceInfo (auxMountPoint, loopDevice->GetPath(), loopDevice->GetPath());
        OnMountStep (MountStep::DeviceInfoSent);

        if (!options.NoFilesystem && options.MountPoint && !std::wstring (*options.MountPoint).empty())
        {
            try
            {
                MountFilesystem (loopDevice->GetPath(), *options.MountPoint, StringConverter::ToSingle (options.FilesystemType), readOnly,
                    StringConverter::ToSingle (options.FilesystemOptions));
            }
            catch (...)
            {
                // A creation killed before its filesystem was made leaves a
                // volume that opens with its password and holds nothing.
                if (HoldsNoFilesystem (loopDevice->GetPath()))
                    throw VolumeHoldsNoFilesystem (SRC_POS, *options.Path);
                throw;
            }
        }
        else
        {
            // Nothing else will hold it: it stays until the dismount frees it.
            loopDevice->KeepBound();
        }
        OnMountStep (MountStep::DeviceTakenOver);
    }

    namespace
    {
        // A new auxiliary mount point with the volume's server mounted on it;
        // none when the server cannot be mounted. The server holds the
        // mount's record as serving, and its watcher dismounts through the
        // given core should the server die.
        DirectoryPath MountVolumeServer (CoreBase& core, SharedPtr<Volume> volume, const MountRecordFields& fields, const std::string& tempDirectory,
            const std::string& dirPrefix)
        {
            const CreatedAuxMountPoint created = CreateAuxMountPoint (tempDirectory, dirPrefix, fields);
            const DirectoryPath auxMountPoint = created.Parent->GetEntryPath (created.Name);
            UndoStack undo;
            undo.Push ([&created] () { RemoveRecord (*created.Record); });
            undo.Push ([&created] () { created.Parent->RemoveDirectory (created.Name, created.Identity); });

            FuseService::Mount (core, volume, fields.SlotNumber, auxMountPoint, created.Record->GetServingDescriptor());
            undo.Dismiss();
            return auxMountPoint;
        }

        // Sectors other than 512 bytes are served by the kernel's mappings
        // alone, and without the protection of a hidden volume.
        void CheckSectorSizeSupported (const Volume& volume, const MountOptions& options)
        {
            if (volume.GetSectorSize() == 512)
                return;

            if (options.Protection == VolumeProtection::HiddenVolumeReadOnly)
                throw UnsupportedSectorSizeHiddenVolumeProtection();

            if (options.NoKernelCrypto)
                throw UnsupportedSectorSizeNoKernelCrypto();
        }
    }

    void CoreUnix::RemoveAuxMountPoint (const DirectoryPath& auxMountPoint) const
    {
        Varnholde::RemoveAuxMountPoint (auxMountPoint, GetFuseMountDirPrefix());
    }

    DirectoryPath CoreUnix::MountVolumeServerInFreeSlot (SharedPtr<Volume> volume, MountOptions& options, bool slotChosenHere)
    {
        MountRecordFields fields;
        fields.VolumePath = *options.Path;
        fields.Owner = GetRealUserId();
        if (fstat (volume->GetFile()->GetDescriptor(), &fields.Host) == -1)
            throw SystemException (SRC_POS, std::wstring (*options.Path));

        while (true)
        {
            fields.SlotNumber = options.SlotNumber;
            try
            {
                return MountVolumeServer (*this, volume, fields, GetTempDirectory(), GetFuseMountDirPrefix());
            }
            catch (const VolumeSlotUnavailable&)
            {
                // Another mount that is starting took the slot found free,
                // or one left it behind: this one takes the next free slot,
                // unless the slot was asked for.
                if (!slotChosenHere)
                    throw;
            }

            // The slot's own mount point moves with it; one of the caller's stays.
            const bool slotMountPoint = options.MountPoint && *options.MountPoint == SlotNumberToMountPoint (options.SlotNumber);
            options.SlotNumber = GetFirstFreeSlotNumber (options.SlotNumber + 1);
            if (slotMountPoint)
                options.MountPoint.Reset (new DirectoryPath (SlotNumberToMountPoint (options.SlotNumber)));
        }
    }

    void CoreUnix::MountVolumeDevice (SharedPtr<Volume> volume, MountOptions& options, const DirectoryPath& auxMountPoint) const
    {
        // The kernel's mappings would take the host by its name again:
        // a user's volume is served from the host this process opened.
        if (Requester)
        {
            MountAuxVolumeImage (auxMountPoint, options);
            return;
        }

        try
        {
            MountVolumeNative (volume, options, auxMountPoint);
        }
        catch (const NotApplicable&)
        {
            MountAuxVolumeImage (auxMountPoint, options);
        }
    }

    SharedPtr<Volume> CoreUnix::OpenVolumeToMount (MountOptions& options)
    {
        // Opened without the host's lock, which the mount takes once its
        // record shows the volume its own (LockMountedHost): of two mounts
        // of one volume at once, the one without the record holds nothing.
        const auto openVolume = [this, &options] ()
        {
            if (Requester)
                return OpenRequesterVolume (options);

            const File::FileOpenFlags::Enum flags = static_cast<File::FileOpenFlags::Enum> (File::FileOpenFlags::FileOrBlockDevice
                | (options.PreserveTimestamps ? File::FileOpenFlags::PreserveTimestamps : File::FileOpenFlags::NoFlags));
            SharedPtr<File> host (new File);
            host->Open (*options.Path, options.Protection == VolumeProtection::ReadOnly ? File::FileOpenMode::ExistingReadOnly
                : File::FileOpenMode::ExistingReadWrite, File::FileShareMode::ShareReadWrite, flags);

            SharedPtr<Volume> volume (new Volume);
            volume->Open (host, options.Password, SharedPtr<KeyfileList>(), options.Protection, options.ProtectionPassword, SharedPtr<KeyfileList>(),
                VolumeType::Unknown, options.UseBackupHeaders, options.PartitionInSystemEncryptionScope);
            return volume;
        };

        try
        {
            return openVolume();
        }
        catch (const SystemException& e)
        {
            // A host that can only be read is mounted read-only; the
            // returned protection tells the caller.
            if (options.Protection == VolumeProtection::ReadOnly || !IsReadOnlyHostError (e.GetErrorCode()))
                throw;

            options.Protection = VolumeProtection::ReadOnly;
            return openVolume();
        }
    }

    SharedPtr<VolumeInfo> CoreUnix::MountVolume (MountOptions& options)
    {
        // A request from another process may name no volume at all.
        if (!options.Path)
            throw ParameterIncorrect (SRC_POS);

        const auto isEmpty = [] (const SharedPtr<KeyfileList>& keyfiles) { return !keyfiles || keyfiles->empty(); };
        if (!isEmpty (options.Keyfiles) || !isEmpty (options.ProtectionKeyfiles))
            throw ParameterIncorrect (SRC_POS);

        // The slot is this mount's own choice unless it was asked for, or
        // named by a default mount point that was asked for.
        const bool slotChosenHere = options.SlotNumber < GetFirstSlotNumber()
            && !(options.MountPoint && !std::wstring (*options.MountPoint).empty() && IsDefaultMountPoint (*options.MountPoint));
        CoalesceSlotNumberAndMountPoint (options);

        // A user is told what is mounted only of a host the user may open:
        // of a name of another's, no more than that it cannot be opened.
        if (Requester)
            Requester->OpenHost (*options.Path, false);
        if (IsVolumeMounted (*options.Path))
            throw VolumeAlreadyMounted (SRC_POS);

        // The mount directory is known only now, the slot's filled in.
        if (Requester)
            CheckRequesterMountPoint (options);

        // A host that a mount of this program holds is mounted, under
        // whatever path: its record names it by device and inode (and the
        // record's making checks again, under its lock).
        SharedPtr<Volume> volume = OpenVolumeToMount (options);
        // The keys are derived: the volume's server, forked below, is to
        // take no password along.
        options.Password.Reset();
        options.ProtectionPassword.Reset();

        struct stat host;
        if (fstat (volume->GetFile()->GetDescriptor(), &host) == -1)
            throw SystemException (SRC_POS, std::wstring (*options.Path));
        if (MountRecord::IsHostRecorded (host.st_dev, host.st_ino))
            throw VolumeAlreadyMounted (SRC_POS);
        OnMountStep (MountStep::VolumeOpened);

        if (options.Path->IsDevice())
        {
            if (volume->GetFile()->GetDeviceSectorSize() != volume->GetSectorSize())
                throw ParameterIncorrect (SRC_POS);
            CheckSectorSizeSupported (*volume, options);
        }

        const DirectoryPath auxMountPoint = MountVolumeServerInFreeSlot (volume, options, slotChosenHere);
        OnMountStep (MountStep::ServerMounted);

        // From here on a failure takes down everything this mount built: what
        // its server tells of it, then the mount directory below the
        // filesystem if this mount made it, known by what it is (gone already
        // when the dismount took it with the filesystem).
        std::optional<RootOwnedDirectory::EntryIdentity> createdMountDirectory;
        UndoStack undo;
        undo.Push ([this, &options, &createdMountDirectory] ()
        {
            if (createdMountDirectory)
                RemoveCreatedMountPoint (*options.MountPoint, *createdMountDirectory);
        });
        undo.Push ([this, &options, &auxMountPoint] () { UndoMount (*this, *options.Path, auxMountPoint); });

        // The host held as other programs expect of a file in use, by the
        // server that shares this descriptor.
        LockMountedHost (*volume, options);

        const bool mountDirectoryToMake = !options.NoFilesystem && options.MountPoint && IsDefaultMountPoint (*options.MountPoint)
            && !options.MountPoint->IsDirectory();
        if (!options.NoFilesystem && options.MountPoint)
        {
            if (const std::unique_ptr<MountRecord> record = MountRecord::Open (auxMountPoint))
            {
                record->MountDirectory = *options.MountPoint;
                record->MountDirectoryMade = mountDirectoryToMake;
                record->Write();
            }
        }

        if (mountDirectoryToMake)
        {
            createdMountDirectory = CreateDefaultMountPoint (*options.MountPoint);
            OnMountStep (MountStep::MountDirectoryCreated);
        }

        MountVolumeDevice (volume, options, auxMountPoint);

        VolumeInfoList mountedVolumes = GetMountedVolumes (*options.Path);
        if (mountedVolumes.size() != 1)
            throw ParameterIncorrect (SRC_POS);
        undo.Dismiss();

        VolumeEventArgs eventArgs (mountedVolumes.front());
        VolumeMountedEvent.Raise (eventArgs);
        return mountedVolumes.front();
    }
}
