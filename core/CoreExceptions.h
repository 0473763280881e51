#ifndef VARNHOLDE_CORE_COREEXCEPTIONS_H
#define VARNHOLDE_CORE_COREEXCEPTIONS_H

#include "platform/Exception.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    // The core's own failures. They are raised in the core-service process as
    // often as in the user's, so every class is registered with the
    // serializer factory and comes back over the service pipe as itself.

    // Administrator rights could not be gained (sudo failed); carries the
    // command, its exit code and what it wrote to standard error.
    class ElevationFailed : public ExecutedProcessFailed
    {
    public:
        ElevationFailed () { }
        ElevationFailed (const std::string& message, const std::string& command, int64 exitCode, const std::string& errorOutput)
            : ExecutedProcessFailed (message, command, exitCode, errorOutput) { }
        ElevationFailed (const ElevationFailed&) = default;
        ElevationFailed& operator= (const ElevationFailed&) = default;

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
        static Serializable* CreateInstance ();
    };

    // sudo refused for good: it ended by itself, though it could ask for a
    // password (the user may not run the program, sudo's own limit of tries
    // was reached). Another password cannot change it, so none is asked.
    class ElevationRefused : public ElevationFailed
    {
    public:
        ElevationRefused () { }
        ElevationRefused (const std::string& message, const std::string& command, int64 exitCode, const std::string& errorOutput)
            : ElevationFailed (message, command, exitCode, errorOutput) { }
        ElevationRefused (const ElevationRefused&) = default;
        ElevationRefused& operator= (const ElevationRefused&) = default;

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
        static Serializable* CreateInstance ();
    };

    // Administrator rights were gained, but sudo said something on the way
    // (a warning of its own, a lecture, a notice of PAM's): the same fields
    // as ElevationFailed, with exit code 0. Not thrown: the service process
    // sends it ahead of the first elevated answer, and the user's process
    // raises it as a warning.
    class ElevationWarning : public ExecutedProcessFailed
    {
    public:
        ElevationWarning () { }
        ElevationWarning (const std::string& message, const std::string& command, const std::string& errorOutput)
            : ExecutedProcessFailed (message, command, 0, errorOutput) { }
        ElevationWarning (const ElevationWarning&) = default;
        ElevationWarning& operator= (const ElevationWarning&) = default;

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
        static Serializable* CreateInstance ();
    };

    // Raised by no operation here; received and re-raised only. Like every
    // SystemException its default construction takes errno, which reading
    // the serialised form then overwrites.
    class RootDeviceUnavailable : public SystemException
    {
    public:
        RootDeviceUnavailable () { }
        RootDeviceUnavailable (const RootDeviceUnavailable&) = default;
        RootDeviceUnavailable& operator= (const RootDeviceUnavailable&) = default;

        Exception* Clone () const override;
        [[noreturn]] void Throw () const override;
        static Serializable* CreateInstance ();
    };

    //   DriveLetterUnavailable, DriverError, HigherFuseVersionRequired,
    //   MountPointRequired, NoDriveLetterAvailable: raised by nothing here;
    //       kept so that they can be received
    //   EncryptedSystemRequired         a password change of a hidden volume inside an encrypted system drive
    //   FilesystemJournalNeedsReplay    a read-only mount of an ext3/ext4 filesystem whose journal waits to be replayed
    //   FilesystemTypeNotPermitted      a filesystem type the service does not mount for a user who is not root (Subject: the type)
    //   HiddenVolumeCredentialsOpenOuterVolume
    //                                   a new hidden volume whose password and keyfiles open its outer volume, which
    //                                   would then always open instead
    //   HostAccessDenied                a file or device the user who asked could not open with the access needed;
    //                                   the same for a missing, unreadable or unsuitable one (Subject: the path)
    //   KernelCryptoServiceTestFailed   the kernel's mapping decrypts the last sector differently from the volume layer
    //   LoopDeviceSetupFailed           no loop device took the image (Subject: the image path)
    //   MountOptionNotPermitted         a filesystem option a user who is not root may not give (Subject: the option)
    //   MountPointNotPermitted          a mount directory that is not the user's own, reached without links (Subject: the path)
    //   MountPointUnavailable           a filesystem is already mounted on the mount point
    //   OwnerlessFilesystemNotMounted   a filesystem that knows no owners (FAT, exFAT, NTFS) whose mount with the
    //                                   owner options of the user who asked failed; it is not mounted without them
    //                                   (Subject: the filesystem)
    //   RequestNotPermitted             a request a user who is not root may not send to the elevated service (Subject: its class)
    //   TemporaryDirectoryFailure       no auxiliary mount directory could be created (Subject: the last one tried)
    //   UnsupportedSectorSizeHiddenVolumeProtection, UnsupportedSectorSizeNoKernelCrypto:
    //       a device volume whose sectors are not 512 bytes cannot be protected or
    //       served without kernel cryptography; raised with empty message and subject
    //   VolumeAlreadyMounted            the volume path is mounted already
    //   VolumeHoldsNoFilesystem         a volume to be mounted with its filesystem has none, as a creation that
    //                                   was interrupted leaves it (Subject: the volume's path)
    //   VolumeInUseElsewhere            a dismount refused, with nothing changed, because another mount namespace
    //                                   holds the volume (Subject: the processes of that namespace)
    //   VolumeNotMounted                a dismount found the volume gone: another dismount took it down meanwhile
    //   VolumeOfAnotherUser             a volume or mount that another user asked for (Subject: its path)
    //   VolumeSlotUnavailable           the slot asked for, or every slot, is taken
    //   VolumeStillHeld                 a dismount that could not free every part of the volume
    //                                   (Subject: each part still held, and by which processes)
#define VARNHOLDE_CORE_EXCEPTIONS(E) \
    E (DriveLetterUnavailable, Exception) \
    E (DriverError, Exception) \
    E (EncryptedSystemRequired, Exception) \
    E (FilesystemJournalNeedsReplay, Exception) \
    E (FilesystemTypeNotPermitted, Exception) \
    E (HiddenVolumeCredentialsOpenOuterVolume, Exception) \
    E (HigherFuseVersionRequired, Exception) \
    E (HostAccessDenied, Exception) \
    E (KernelCryptoServiceTestFailed, Exception) \
    E (LoopDeviceSetupFailed, Exception) \
    E (MountOptionNotPermitted, Exception) \
    E (MountPointNotPermitted, Exception) \
    E (MountPointRequired, Exception) \
    E (MountPointUnavailable, Exception) \
    E (NoDriveLetterAvailable, Exception) \
    E (OwnerlessFilesystemNotMounted, Exception) \
    E (RequestNotPermitted, Exception) \
    E (TemporaryDirectoryFailure, Exception) \
    E (UnsupportedSectorSizeHiddenVolumeProtection, Exception) \
    E (UnsupportedSectorSizeNoKernelCrypto, Exception) \
    E (VolumeAlreadyMounted, Exception) \
    E (VolumeHoldsNoFilesystem, Exception) \
    E (VolumeInUseElsewhere, Exception) \
    E (VolumeNotMounted, Exception) \
    E (VolumeOfAnotherUser, Exception) \
    E (VolumeSlotUnavailable, Exception) \
    E (VolumeStillHeld, Exception)

    VARNHOLDE_CORE_EXCEPTIONS (VARNHOLDE_DECLARE_EXCEPTION_IN_LIST)
}

#endif
