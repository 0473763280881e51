#ifndef VARNHOLDE_VOLUME_VOLUMEEXCEPTIONS_H
#define VARNHOLDE_VOLUME_VOLUMEEXCEPTIONS_H

#include "platform/Exception.h"

namespace Varnholde
{
    // The volume layer's three families of errors. A caller catches a whole
    // family through its base or one condition through a leaf. The bases are
    // never raised by themselves and are not registered; every leaf crosses
    // processes with its own class.
    VARNHOLDE_DECLARE_EXCEPTION_BASE (CipherException, Exception);
    VARNHOLDE_DECLARE_EXCEPTION_BASE (PasswordException, Exception);
    VARNHOLDE_DECLARE_EXCEPTION_BASE (VolumeException, Exception);

    // Registered and re-created when they arrive serialised; no operation of
    // this program raises them.
#define VARNHOLDE_CIPHER_EXCEPTIONS(E) \
    E (CipherInitError, CipherException) \
    E (WeakKeyDetected, CipherException)

    //   PasswordIncorrect                     no header opened with the password
    //   PasswordKeyfilesIncorrect             the same, with keyfiles given
    //   PasswordOrKeyboardLayoutIncorrect     no header opened on a system-encrypted partition
    //   PasswordOrMountOptionsIncorrect       no header opened on a partition of a system-encrypted drive
    //   ProtectionPasswordIncorrect           the hidden volume to protect did not open
    //   ProtectionPasswordKeyfilesIncorrect   the same, with protection keyfiles given
    //   PasswordEmpty                         no password and no keyfiles
    //   PasswordTooLong                       more than 64 bytes or characters
    //   UnportablePassword                    characters outside printable ASCII
    // A base comes before the classes derived from it.
#define VARNHOLDE_PASSWORD_EXCEPTIONS(E) \
    E (PasswordIncorrect, PasswordException) \
    E (PasswordKeyfilesIncorrect, PasswordIncorrect) \
    E (PasswordOrKeyboardLayoutIncorrect, PasswordException) \
    E (PasswordOrMountOptionsIncorrect, PasswordException) \
    E (ProtectionPasswordIncorrect, PasswordIncorrect) \
    E (ProtectionPasswordKeyfilesIncorrect, PasswordIncorrect) \
    E (PasswordEmpty, PasswordException) \
    E (PasswordTooLong, PasswordException) \
    E (UnportablePassword, PasswordException)

    //   HigherVersionRequired, OlderVersionRequired   the header's format or required version does not fit
    //   KeyfilePathEmpty                  a keyfile directory holds no keyfile; Subject is the directory
    //   MissingVolumeData                 the host delivered fewer bytes than asked for
    //   UnsupportedSectorSize             the host's sector size cannot carry a volume
    //   VolumeEncryptionNotCompleted      a system drive whose encryption was not finished
    //   VolumeHostInUse                   the host is opened exclusively elsewhere
    //   VolumeProtected                   a write reached the protected hidden volume
    //   VolumeReadOnly                    a write to a volume opened read-only
    //   MountedVolumeInUse, NextDeprecated   only ever received
#define VARNHOLDE_VOLUME_EXCEPTIONS(E) \
    E (HigherVersionRequired, VolumeException) \
    E (OlderVersionRequired, VolumeException) \
    E (KeyfilePathEmpty, VolumeException) \
    E (NextDeprecated, VolumeException) \
    E (MissingVolumeData, VolumeException) \
    E (MountedVolumeInUse, VolumeException) \
    E (UnsupportedSectorSize, VolumeException) \
    E (VolumeEncryptionNotCompleted, VolumeException) \
    E (VolumeHostInUse, VolumeException) \
    E (VolumeProtected, VolumeException) \
    E (VolumeReadOnly, VolumeException)

    VARNHOLDE_CIPHER_EXCEPTIONS (VARNHOLDE_DECLARE_EXCEPTION_IN_LIST)
    VARNHOLDE_PASSWORD_EXCEPTIONS (VARNHOLDE_DECLARE_EXCEPTION_IN_LIST)
    VARNHOLDE_VOLUME_EXCEPTIONS (VARNHOLDE_DECLARE_EXCEPTION_IN_LIST)
}

#endif
