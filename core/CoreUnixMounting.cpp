#include "core/CoreUnix.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/CoreExceptions.h"
#include "core/FuseService.h"
#include "platform/Directory.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/File.h"
#include "platform/FileStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        // From this auxiliary number on, a directory that cannot be made ends the search.
        const uint32 LastAuxMountPointNumber = 256;

        // "umount" of the auxiliary mount: the loop device just detached may
        // still hold the image for a moment.
        const int AuxDismountAttempts = 12;
        const int AuxDismountPauseMs = 200;

        // Where the auxiliary mount points lie, up to their number. The mount
        // table names directories in their canonical form, so the temporary
        // directory is taken in that form too; an empty one is the root.
        std::string GetAuxMountPointStem (const std::string& tempDirectory, const std::string& dirPrefix)
        {
            std::string directory = tempDirectory;
            if (!directory.empty())
            {
                std::unique_ptr<char, decltype (&std::free)> resolved (realpath (directory.c_str(), nullptr), &std::free);
                if (resolved)
                    directory = resolved.get();
            }

            if (directory == "/")
                directory.clear();

            return directory + "/" + dirPrefix;
        }

        std::string GetAuxMountPoint (const std::string& stem, uint32 number)
        {
            return stem + std::to_string (number);
        }

        // Exactly a name this program gives its auxiliary directories: the
        // prefix and a decimal number from 1 up, without leading zeros. The
        // directory holding it is not looked at: the service that mounted it
        // may have had another temporary directory than the caller (sudo
        // drops TMPDIR).
        bool IsAuxMountPointName (const std::string& path, const std::string& dirPrefix)
        {
            const size_t nameStart = path.rfind ('/') + 1;
            if (nameStart == 0 || path.compare (nameStart, dirPrefix.size(), dirPrefix) != 0)
                return false;

            const size_t numberStart = nameStart + dirPrefix.size();
            return numberStart < path.size() && path[numberStart] != '0'
                && path.find_first_not_of ("0123456789", numberStart) == std::string::npos;
        }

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

        // The first auxiliary mount point nothing is mounted on, created empty
        // with mode 0500. A leftover directory is replaced when it is empty;
        // a number whose directory cannot be made is skipped.
        DirectoryPath CreateAuxMountPoint (const std::string& stem, const MountedFilesystemList& mountedFilesystems)
        {
            for (uint32 number = 1;; ++number)
            {
                const DirectoryPath auxMountPoint (GetAuxMountPoint (stem, number));

                bool inUse = false;
                for (const SharedPtr<MountedFilesystem>& mountedFilesystem : mountedFilesystems)
                    inUse = inUse || mountedFilesystem->MountPoint == auxMountPoint;
                if (inUse)
                    continue;

                try
                {
                    if (auxMountPoint.IsDirectory())
                        auxMountPoint.Delete();

                    const std::string directory = auxMountPoint;
                    if (mkdir (directory.c_str(), S_IRUSR | S_IXUSR) == -1)
                        throw SystemException (SRC_POS, auxMountPoint);

                    return auxMountPoint;
                }
                catch (const std::exception&)
                {
                    if (number >= LastAuxMountPointNumber)
                        throw TemporaryDirectoryFailure (SRC_POS, auxMountPoint);
                }
            }
        }

        SharedPtr<VolumeInfo> ReadControlFile (const DirectoryPath& auxMountPoint)
        {
            SharedPtr<File> controlFile (new File);
            controlFile->Open (std::string (auxMountPoint) + FuseService::GetControlPath(), File::FileOpenMode::ExistingReadOnly);
            return Serializable::DeserializeNew<VolumeInfo> (SharedPtr<Stream> (new FileStream (controlFile)));
        }

        // Errors with which only a read-only open of the host can succeed.
        bool IsReadOnlyHostError (int64 errorCode)
        {
            return errorCode == EPERM || errorCode == EACCES || errorCode == EROFS;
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

        // Takes down what a failed mount built on its auxiliary mount point,
        // as far as its server tells what that is: every layer; else at
        // least the server and the directory. The volume is looked up there
        // and not in the list of mounted volumes, which may be what failed.
        void UndoMount (CoreBase& core, const VolumePath& volumePath, const DirectoryPath& auxMountPoint)
        {
            SharedPtr<VolumeInfo> leftover;
            try
            {
                leftover = ReadControlFile (auxMountPoint);
            }
            catch (const std::exception&)
            {
                leftover.Reset (new VolumeInfo);
                leftover->Path = volumePath;
            }
            leftover->AuxMountPoint = auxMountPoint;

            try
            {
                SetMountPoint (core, *leftover);
                core.DismountVolume (leftover, false, false);
            }
            catch (const std::exception&)
            {
            }
        }
    }

    SharedPtr<VolumeInfo> CoreUnix::DismountVolume (SharedPtr<VolumeInfo> mountedVolume, bool ignoreOpenFiles, bool syncVolumeInfo)
    {
        if (!std::wstring (mountedVolume->MountPoint).empty())
        {
            DismountFilesystem (mountedVolume->MountPoint, ignoreOpenFiles);

            if (IsDefaultMountPoint (mountedVolume->MountPoint))
                mountedVolume->MountPoint.Delete();
        }

        try
        {
            DismountNativeVolume (mountedVolume);
        }
        catch (const NotApplicable&)
        {
        }

        if (!std::wstring (mountedVolume->LoopDevice).empty())
        {
            try
            {
                DetachLoopDevice (mountedVolume->LoopDevice);
            }
            catch (const ExecutedProcessFailed&)
            {
            }
        }

        // The server still runs: its record now holds the final counters and
        // whether the hidden volume's protection was triggered.
        if (syncVolumeInfo || mountedVolume->Protection == VolumeProtection::HiddenVolumeReadOnly)
        {
            sync();
            VolumeInfoList refreshed = GetMountedVolumes (mountedVolume->Path);
            if (!refreshed.empty())
                mountedVolume = refreshed.front();
        }

        // Unmounting ends the server.
        for (int attempt = 1;; ++attempt)
        {
            try
            {
                Process::Execute ("umount", { "--", mountedVolume->AuxMountPoint });
                break;
            }
            catch (const ExecutedProcessFailed&)
            {
                if (attempt == AuxDismountAttempts)
                    throw;
                Thread::Sleep (AuxDismountPauseMs);
            }
        }

        try
        {
            mountedVolume->AuxMountPoint.Delete();
        }
        catch (const std::exception&)
        {
        }

        VolumeEventArgs eventArgs (mountedVolume);
        VolumeDismountedEvent.Raise (eventArgs);
        return mountedVolume;
    }

    VolumeInfoList CoreUnix::GetMountedVolumes (const VolumePath& volumePath) const
    {
        VolumeInfoList mountedVolumes;

        for (const SharedPtr<MountedFilesystem>& mountedFilesystem : GetMountedFilesystems())
        {
            if (!IsAuxMountPointName (mountedFilesystem->MountPoint, GetFuseMountDirPrefix()) || !IsRootFuseMount (*mountedFilesystem))
                continue;

            SharedPtr<VolumeInfo> mountedVolume;
            try
            {
                mountedVolume = ReadControlFile (mountedFilesystem->MountPoint);
            }
            catch (const std::exception&)
            {
                // Not a server of ours, or one that no longer answers.
                continue;
            }

            if (!volumePath.IsEmpty() && mountedVolume->Path != volumePath)
                continue;

            mountedVolume->AuxMountPoint = mountedFilesystem->MountPoint;
            SetMountPoint (*this, *mountedVolume);
            mountedVolumes.push_back (mountedVolume);
            if (!volumePath.IsEmpty())
                break;
        }

        return mountedVolumes;
    }

    void CoreUnix::MountAuxVolumeImage (const DirectoryPath& auxMountPoint, MountOptions& options) const
    {
        const bool readOnly = options.Protection == VolumeProtection::ReadOnly;
        const DevicePath loopDevice = AttachFileToLoopDevice (std::string (auxMountPoint) + FuseService::GetVolumeImagePath(), readOnly);

        try
        {
            FuseService::SendAuxDeviceInfo (auxMountPoint, loopDevice, loopDevice);
        }
        catch (...)
        {
            try
            {
                DetachLoopDevice (loopDevice);
            }
            catch (...)
            {
            }
            throw;
        }

        if (!options.NoFilesystem && options.MountPoint && !std::wstring (*options.MountPoint).empty())
        {
            MountFilesystem (loopDevice, *options.MountPoint, StringConverter::ToSingle (options.FilesystemType), readOnly,
                StringConverter::ToSingle (options.FilesystemOptions));
        }
    }

    SharedPtr<VolumeInfo> CoreUnix::MountVolume (MountOptions& options)
    {
        // A request from another process may name no volume at all.
        if (!options.Path)
            throw ParameterIncorrect (SRC_POS);

        CoalesceSlotNumberAndMountPoint (options);

        if (IsVolumeMounted (*options.Path))
            throw VolumeAlreadyMounted (SRC_POS);

        SharedPtr<Volume> volume;
        const auto openVolume = [this, &options] ()
        {
            if (Requester)
                return OpenRequesterVolume (options);
            return OpenVolume (options.Path, options.PreserveTimestamps, options.Password, options.Keyfiles, options.Protection,
                options.ProtectionPassword, options.ProtectionKeyfiles, options.SharedAccessAllowed, VolumeType::Unknown,
                options.UseBackupHeaders, options.PartitionInSystemEncryptionScope);
        };

        try
        {
            volume = openVolume();
        }
        catch (const SystemException& e)
        {
            // A host that can only be read is mounted read-only without asking.
            if (options.Protection == VolumeProtection::ReadOnly || !IsReadOnlyHostError (e.GetErrorCode()))
                throw;

            options.Protection = VolumeProtection::ReadOnly;
            volume = openVolume();
        }
        options.Password.Reset();

        if (options.Path->IsDevice())
        {
            if (volume->GetFile()->GetDeviceSectorSize() != volume->GetSectorSize())
                throw ParameterIncorrect (SRC_POS);

            if (volume->GetSectorSize() != 512)
            {
                if (options.Protection == VolumeProtection::HiddenVolumeReadOnly)
                    throw UnsupportedSectorSizeHiddenVolumeProtection();

                if (options.NoKernelCrypto)
                    throw UnsupportedSectorSizeNoKernelCrypto();
            }
        }

        const DirectoryPath auxMountPoint = CreateAuxMountPoint (GetAuxMountPointStem (GetTempDirectory(), GetFuseMountDirPrefix()),
            GetMountedFilesystems());

        try
        {
            FuseService::Mount (volume, options.SlotNumber, auxMountPoint);
        }
        catch (...)
        {
            try
            {
                auxMountPoint.Delete();
            }
            catch (...)
            {
            }
            throw;
        }

        // From here on a failure takes down everything this mount built.
        SharedPtr<VolumeInfo> mountedVolume;
        bool mountDirectoryCreated = false;
        try
        {
            if (!options.NoFilesystem && options.MountPoint && IsDefaultMountPoint (*options.MountPoint) && !options.MountPoint->IsDirectory())
            {
                Directory::Create (*options.MountPoint);
                mountDirectoryCreated = true;

                const std::string mountDirectory = *options.MountPoint;
                if (chown (mountDirectory.c_str(), GetRealUserId(), GetRealGroupId()) == -1)
                    throw SystemException (SRC_POS, *options.MountPoint);
            }

            // The kernel's mappings would take the host by its name again:
            // a user's volume is served from the host this process opened.
            if (Requester)
            {
                MountAuxVolumeImage (auxMountPoint, options);
            }
            else
            {
                try
                {
                    MountVolumeNative (volume, options, auxMountPoint);
                }
                catch (const NotApplicable&)
                {
                    MountAuxVolumeImage (auxMountPoint, options);
                }
            }

            VolumeInfoList mountedVolumes = GetMountedVolumes (*options.Path);
            if (mountedVolumes.size() != 1)
                throw ParameterIncorrect (SRC_POS);

            mountedVolume = mountedVolumes.front();
        }
        catch (...)
        {
            UndoMount (*this, *options.Path, auxMountPoint);

            // Gone already when the dismount took it with the filesystem.
            if (mountDirectoryCreated)
                rmdir (std::string (*options.MountPoint).c_str());
            throw;
        }

        VolumeEventArgs eventArgs (mountedVolume);
        VolumeMountedEvent.Raise (eventArgs);
        return mountedVolume;
    }
}
