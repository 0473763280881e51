#ifndef VARNHOLDE_CORE_OPTIONS_MOUNTOPTIONS_H
#define VARNHOLDE_CORE_OPTIONS_MOUNTOPTIONS_H

#include <string>

#include "platform/FilesystemPath.h"
#include "platform/Serializable.h"
#include "platform/SharedPtr.h"
#include "platform/Stream.h"
#include "volume/Keyfile.h"
#include "volume/VolumePassword.h"
#include "volume/VolumePath.h"
#include "volume/VolumeProtection.h"
#include "volume/VolumeSlot.h"

namespace Varnholde
{
    // One mount request: the volume, its password and keyfiles, where to
    // mount it, how to protect a hidden volume inside it, and the switches
    // of the mount flow. It travels to the core service inside a mount
    // request; its serialised form is part of that protocol (see Serialize).
    //
    // Copies (copy construction, assignment, CopyFrom) are independent:
    // they get passwords, paths and keyfile lists of their own, though the
    // lists hold the same Keyfile objects. The six pointers are null where
    // the request leaves the item open.
    //
    // Copy and serialisation go through the table of fields
    // (MountOptionsField), which also says what a user who is not root may
    // set in each: a field added here reaches no other process, and no
    // user, until it has its entry there.
    class MountOptions : public Serializable
    {
    public:
        MountOptions ();
        MountOptions (const MountOptions& other) : MountOptions() { CopyFrom (other); }
        MountOptions& operator= (const MountOptions& other)
        {
            CopyFrom (other);
            return *this;
        }
        ~MountOptions () override { }

        void CopyFrom (const MountOptions& other);

        // The header has been read by Serializable::DeserializeNew. A value
        // that does not follow in order, under its name and with its width,
        // fails in the serializer (ParameterIncorrect) and leaves the record
        // partly overwritten: it is to be discarded. A protection above
        // hidden-volume protection is ParameterIncorrect too.
        void Deserialize (SharedPtr<Stream> stream) override;
        // The fields in alphabetical order of their names, but for Path,
        // which comes before PartitionInSystemEncryptionScope; each of the
        // six pointers is preceded by its name + "Null" and written only
        // when present, a password as a whole VolumePassword object.
        void Serialize (SharedPtr<Stream> stream) const override;

        static Serializable* CreateInstance ();

        bool CachePassword;                         // keep the password in the password cache after the mount
        std::wstring FilesystemOptions;             // for the filesystem mount
        std::wstring FilesystemType;                // empty: the mount decides
        SharedPtr<KeyfileList> Keyfiles;
        SharedPtr<DirectoryPath> MountPoint;        // null: chosen from the slot
        bool NoFilesystem;                          // attach the volume, mount no filesystem
        bool NoHardwareCrypto;                      // carried only
        bool NoKernelCrypto;                        // no device-mapper cryptography: FUSE and a loop device
        SharedPtr<VolumePassword> Password;
        bool PartitionInSystemEncryptionScope;
        SharedPtr<VolumePath> Path;
        bool PreserveTimestamps;                    // of the host file
        VolumeProtection::Enum Protection;
        SharedPtr<VolumePassword> ProtectionPassword;   // of the hidden volume to protect
        SharedPtr<KeyfileList> ProtectionKeyfiles;
        bool Removable;                             // carried only
        bool SharedAccessAllowed;                   // open the host while another process uses it
        VolumeSlotNumber SlotNumber;                // 0: not chosen
        bool UseBackupHeaders;
    };
}

#endif
