#ifndef VARNHOLDE_CORE_COREBASE_H
#define VARNHOLDE_CORE_COREBASE_H

#include <memory>
#include <set>
#include <string>

#include "core/CreatedFilesystemType.h"
#include "core/VolumeEventArgs.h"
#include "core/options/MountOptions.h"
#include "core/system/HostDevice.h"
#include "core/system/MountedFilesystem.h"
#include "platform/Buffer.h"
#include "platform/Event.h"
#include "platform/FilesystemPath.h"
#include "platform/Functor.h"
#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Keyfile.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/Volume.h"
#include "volume/VolumeHeader.h"
#include "volume/VolumeInfo.h"
#include "volume/VolumePassword.h"
#include "volume/VolumePath.h"
#include "volume/VolumeProtection.h"
#include "volume/VolumeSlot.h"
#include "volume/VolumeType.h"

namespace Varnholde
{
    // The one entry point through which the program opens, mounts, lists and
    // dismounts volumes, changes passwords and creates keyfiles. This level
    // holds what needs no operating system: slot rules, password changes,
    // header re-encryption, keyfiles, hidden-volume sizes.
    //
    // Every operation reaches the others through this object's own virtual
    // table, never through the global Core, so a class that replaces an
    // operation (the core-service proxy) changes it for internal callers too.
    // The object keeps no record of mounted volumes: each query asks the system.
    class CoreBase
    {
    public:
        virtual ~CoreBase () { }

        CoreBase (const CoreBase&) = delete;
        CoreBase& operator= (const CoreBase&) = delete;

        // Rewrites the primary header 256 times under fresh salts (and the
        // backup header after it, where the layout has one); the master keys stay.
        virtual void ChangePassword (SharedPtr<Volume> openVolume, SharedPtr<VolumePassword> newPassword, SharedPtr<KeyfileList> newKeyfiles,
            SharedPtr<Pkcs5Kdf> newPkcs5Kdf = SharedPtr<Pkcs5Kdf>()) const;
        virtual void ChangePassword (SharedPtr<VolumePath> path, bool preserveTimestamps, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
            SharedPtr<VolumePassword> newPassword, SharedPtr<KeyfileList> newKeyfiles, SharedPtr<Pkcs5Kdf> newPkcs5Kdf = SharedPtr<Pkcs5Kdf>()) const;
        virtual void CheckFilesystem (SharedPtr<VolumeInfo> mountedVolume, bool repair = false) const = 0;
        virtual void CoalesceSlotNumberAndMountPoint (MountOptions& options) const;
        // Makes the filesystem on the device of a volume mounted without one,
        // with the system's program for it; nobody but root ever gets the
        // device to do it.
        virtual void CreateFilesystem (SharedPtr<VolumeInfo> mountedVolume, CreatedFilesystemType::Enum filesystem) const = 0;
        // 64 random bytes of full quality; a new file gets mode 0600.
        virtual void CreateKeyfile (const FilePath& keyfilePath) const;
        // The content of a new keyfile, for a caller that writes it itself.
        void GenerateKeyfileData (SecureBuffer& keyfileData) const;
        virtual void DismountFilesystem (const DirectoryPath& mountPoint, bool force) const = 0;
        virtual SharedPtr<VolumeInfo> DismountVolume (SharedPtr<VolumeInfo> mountedVolume, bool ignoreOpenFiles = false, bool syncVolumeInfo = false) = 0;
        virtual bool FilesystemSupportsLargeFiles (const FilePath& filePath) const = 0;
        virtual DirectoryPath GetDeviceMountPoint (const DevicePath& devicePath) const = 0;
        virtual uint32 GetDeviceSectorSize (const DevicePath& devicePath) const = 0;
        virtual uint64 GetDeviceSize (const DevicePath& devicePath) const = 0;
        virtual VolumeSlotNumber GetFirstFreeSlotNumber (VolumeSlotNumber startFrom = 0) const;
        virtual VolumeSlotNumber GetFirstSlotNumber () const { return 1; }
        virtual VolumeSlotNumber GetLastSlotNumber () const { return 64; }
        virtual HostDeviceList GetHostDevices (bool pathListOnly = false) const = 0;
        virtual FilePath GetApplicationExecutablePath () const { return ApplicationExecutablePath; }
        // How large a hidden volume may be behind the clusters in use of a
        // FAT outer volume.
        virtual uint64 GetMaxHiddenVolumeSize (SharedPtr<Volume> outerVolume) const;
        virtual int GetOSMajorVersion () const = 0;
        virtual int GetOSMinorVersion () const = 0;
        virtual SharedPtr<VolumeInfo> GetMountedVolume (const VolumePath& volumePath) const;
        virtual SharedPtr<VolumeInfo> GetMountedVolume (VolumeSlotNumber slot) const;
        virtual VolumeInfoList GetMountedVolumes (const VolumePath& volumePath = VolumePath()) const = 0;
        virtual bool HasAdminPrivileges () const = 0;
        virtual void Init () { }
        virtual bool IsInternalFlagSet () const { return InternalFlag; }
        virtual bool IsDevicePresent (const DevicePath& device) const = 0;
        virtual bool IsInPortableMode () const = 0;
        virtual bool IsMountPointAvailable (const DirectoryPath& mountPoint) const = 0;
        virtual bool IsOSVersion (int major, int minor) const = 0;
        virtual bool IsOSVersionLower (int major, int minor) const = 0;
        virtual bool IsPasswordCacheEmpty () const = 0;
        virtual bool IsSlotNumberAvailable (VolumeSlotNumber slotNumber) const;
        virtual bool IsSlotNumberValid (VolumeSlotNumber slotNumber) const;
        virtual bool IsVolumeMounted (const VolumePath& volumePath) const;
        // Obtains now the administrator rights that a later operation will
        // need, so that a password they cost is asked before long work
        // rather than after it. Nothing to do where the core runs itself;
        // the service's proxy elevates its service.
        virtual void ObtainAdminPrivileges () const { }
        virtual VolumeSlotNumber MountPointToSlotNumber (const DirectoryPath& mountPoint) const = 0;
        virtual SharedPtr<VolumeInfo> MountVolume (MountOptions& options) = 0;
        virtual SharedPtr<Volume> OpenVolume (SharedPtr<VolumePath> volumePath, bool preserveTimestamps, SharedPtr<VolumePassword> password,
            SharedPtr<KeyfileList> keyfiles, VolumeProtection::Enum protection = VolumeProtection::None,
            SharedPtr<VolumePassword> protectionPassword = SharedPtr<VolumePassword>(), SharedPtr<KeyfileList> protectionKeyfiles = SharedPtr<KeyfileList>(),
            bool sharedAccessAllowed = false, VolumeType::Enum volumeType = VolumeType::Unknown, bool useBackupHeaders = false,
            bool partitionInSystemEncryptionScope = false) const;
        virtual void RandomizeEncryptionAlgorithmKey (SharedPtr<EncryptionAlgorithm> encryptionAlgorithm) const;
        // Encrypts a copy of the header under a fresh salt into the caller's
        // buffer; nothing is written to a volume.
        virtual void ReEncryptVolumeHeaderWithNewSalt (const BufferPtr& newHeaderBuffer, SharedPtr<VolumeHeader> header,
            SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles) const;
        virtual void SetAdminPasswordCallback (SharedPtr<GetStringFunctor> functor) { (void) functor; }
        virtual void SetApplicationExecutablePath (const FilePath& path) { ApplicationExecutablePath = path; }
        virtual void SetFileOwner (const FilesystemPath& path, const UserId& owner) const = 0;
        virtual DirectoryPath SlotNumberToMountPoint (VolumeSlotNumber slotNumber) const = 0;
        virtual void WipePasswordCache () const = 0;

        Event VolumeDismountedEvent;
        Event VolumeMountedEvent;
        Event WarningEvent;

    protected:
        CoreBase () : InternalFlag (false) { }

        // Slots that mounts hold before their volumes are listed (a mount
        // that is starting, or one whose server is gone): not free either.
        virtual std::set<VolumeSlotNumber> GetClaimedSlotNumbers () const { return std::set<VolumeSlotNumber>(); }

        bool InternalFlag;
        FilePath ApplicationExecutablePath;
    };
}

#endif
