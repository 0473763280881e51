/*
 * Holds the options of a mount request and carries them through a Serializer stream, field by
 * field under fixed names and in the same order on both sides. Members that may be null (passwords
 * and paths) are written as a Null flag, followed by the value only when one exists, and are read
 * back the same way. CopyFrom gives the copy its own path, keyfile-list and password objects
 * instead of sharing the source's pointers. The static registration at the end registers
 * MountOptions with SerializerFactory, and CreateInstance supplies the empty object that
 * Deserialize fills.
 */
#include "core/MountOptions.h"

#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/SerializerFactory.h"

namespace Varnholde
{
    namespace
    {
        // A copy of its own, or null; a keyfile list's copy holds the same keyfiles.
        template <class T>
        SharedPtr<T> CopyOf (const SharedPtr<T>& source)
        {
            // Null stays null; otherwise T's copy constructor makes a separate object, so
            // replacing or changing one option set's path later does not reach the other.
            return source ? SharedPtr<T> (new T (*source)) : SharedPtr<T>();
        }

        SharedPtr<VolumePassword> CopyPassword (const SharedPtr<VolumePassword>& password)
        {
            // Passwords are copied through CopyVolumePassword and not through the generic CopyOf.
            return password ? CopyVolumePassword (*password) : SharedPtr<VolumePassword>();
        }

        void SerializePassword (SharedPtr<Stream> stream, Serializer& serializer, const std::string& nullName, const SharedPtr<VolumePassword>& password)
        {
            // The flag is true when the password is absent. The password's own bytes follow only
            // when it exists, which DeserializePassword mirrors.
            serializer.Serialize (nullName, !password);
            if (password)
                password->Serialize (stream);
        }

        SharedPtr<VolumePassword> DeserializePassword (SharedPtr<Stream> stream, Serializer& serializer, const std::string& nullName)
        {
            // A true flag means no password was written, so nothing more is read from the stream
            // for this field.
            if (serializer.DeserializeBool (nullName))
                return SharedPtr<VolumePassword>();

            return Serializable::DeserializeNew<VolumePassword> (stream);
        }

        template <class Path>
        void SerializePath (Serializer& serializer, const std::string& nullName, const std::string& name, const SharedPtr<Path>& path)
        {
            // Uses the same flag-then-value scheme as passwords, with the path stored as a wide
            // string under its own name.
            serializer.Serialize (nullName, !path);
            if (path)
                serializer.Serialize (name, static_cast<std::wstring> (*path));
        }

        template <class Path>
        SharedPtr<Path> DeserializePath (Serializer& serializer, const std::string& nullName, const std::string& name)
        {
            if (serializer.DeserializeBool (nullName))
                return SharedPtr<Path>();

            // Rebuilds the path from its wide-string form, so Path must be constructible from a
            // std::wstring.
            return SharedPtr<Path> (new Path (serializer.DeserializeWString (name)));
        }
    }

    // By default hardware and kernel crypto are off (their No flags are true), timestamps are
    // preserved, there is no protection and the slot is 0.
    MountOptions::MountOptions ()
        : CachePassword (false),
          NoFilesystem (false),
          NoHardwareCrypto (true),
          NoKernelCrypto (true),
          PartitionInSystemEncryptionScope (false),
          PreserveTimestamps (true),
          Protection (VolumeProtection::None),
          Removable (false),
          SharedAccessAllowed (false),
          SlotNumber (0),
          UseBackupHeaders (false)
    {
    }

    // Plain and string members are assigned directly; the pointer members get fresh objects
    // through CopyOf or CopyPassword.
    void MountOptions::CopyFrom (const MountOptions& other)
    {
        CachePassword = other.CachePassword;
        FilesystemOptions = other.FilesystemOptions;
        FilesystemType = other.FilesystemType;
        Keyfiles = CopyOf (other.Keyfiles);
        MountPoint = CopyOf (other.MountPoint);
        NoFilesystem = other.NoFilesystem;
        NoHardwareCrypto = other.NoHardwareCrypto;
        NoKernelCrypto = other.NoKernelCrypto;
        Password = CopyPassword (other.Password);
        PartitionInSystemEncryptionScope = other.PartitionInSystemEncryptionScope;
        Path = CopyOf (other.Path);
        PreserveTimestamps = other.PreserveTimestamps;
        Protection = other.Protection;
        ProtectionPassword = CopyPassword (other.ProtectionPassword);
        ProtectionKeyfiles = CopyOf (other.ProtectionKeyfiles);
        Removable = other.Removable;
        SharedAccessAllowed = other.SharedAccessAllowed;
        SlotNumber = other.SlotNumber;
        UseBackupHeaders = other.UseBackupHeaders;
    }

    Serializable* MountOptions::CreateInstance ()
    {
        // The caller owns the new, default-constructed object, which Deserialize then fills.
        return new MountOptions();
    }

    void MountOptions::Deserialize (SharedPtr<Stream> stream)
    {
        Serializer serializer (stream);

        // Fields must be read in exactly the order Serialize writes them, because each call
        // consumes the next entry of the stream. Reordering either side puts the two out of step.
        serializer.Deserialize ("CachePassword", CachePassword);
        serializer.Deserialize ("FilesystemOptions", FilesystemOptions);
        serializer.Deserialize ("FilesystemType", FilesystemType);
        // Keyfile lists are read by Keyfile's own stream helpers under the given name, not by this
        // Serializer.
        Keyfiles = Keyfile::DeserializeList (stream, "Keyfiles");
        MountPoint = DeserializePath<DirectoryPath> (serializer, "MountPointNull", "MountPoint");
        serializer.Deserialize ("NoFilesystem", NoFilesystem);
        serializer.Deserialize ("NoHardwareCrypto", NoHardwareCrypto);
        serializer.Deserialize ("NoKernelCrypto", NoKernelCrypto);
        Password = DeserializePassword (stream, serializer, "PasswordNull");
        Path = DeserializePath<VolumePath> (serializer, "PathNull", "Path");
        serializer.Deserialize ("PartitionInSystemEncryptionScope", PartitionInSystemEncryptionScope);
        serializer.Deserialize ("PreserveTimestamps", PreserveTimestamps);

        // The request may come from a less privileged process: only the
        // protections there are reach the mount flow.
        const uint32 protection = serializer.DeserializeUInt32 ("Protection");
        // Any number above HiddenVolumeReadOnly is refused before the cast, so no out-of-range
        // value is stored in Protection.
        if (protection > VolumeProtection::HiddenVolumeReadOnly)
            throw ParameterIncorrect (SRC_POS);
        Protection = static_cast<VolumeProtection::Enum> (protection);

        ProtectionPassword = DeserializePassword (stream, serializer, "ProtectionPasswordNull");
        ProtectionKeyfiles = Keyfile::DeserializeList (stream, "ProtectionKeyfiles");
        serializer.Deserialize ("Removable", Removable);
        serializer.Deserialize ("SharedAccessAllowed", SharedAccessAllowed);
        serializer.Deserialize ("SlotNumber", SlotNumber);
        serializer.Deserialize ("UseBackupHeaders", UseBackupHeaders);
    }

    void MountOptions::Serialize (SharedPtr<Stream> stream) const
    {
        // Serializable's own part is written ahead of the fields, while Deserialize starts
        // directly with the fields.
        Serializable::Serialize (stream);
        Serializer serializer (stream);

        serializer.Serialize ("CachePassword", CachePassword);
        serializer.Serialize ("FilesystemOptions", FilesystemOptions);
        serializer.Serialize ("FilesystemType", FilesystemType);
        Keyfile::SerializeList (stream, "Keyfiles", Keyfiles);
        SerializePath (serializer, "MountPointNull", "MountPoint", MountPoint);
        serializer.Serialize ("NoFilesystem", NoFilesystem);
        serializer.Serialize ("NoHardwareCrypto", NoHardwareCrypto);
        serializer.Serialize ("NoKernelCrypto", NoKernelCrypto);
        SerializePassword (stream, serializer, "PasswordNull", Password);
        SerializePath (serializer, "PathNull", "Path", Path);
        serializer.Serialize ("PartitionInSystemEncryptionScope", PartitionInSystemEncryptionScope);
        serializer.Serialize ("PreserveTimestamps", PreserveTimestamps);
        // Protection is written as a uint32 so that it matches DeserializeUInt32 and its range
        // check.
        serializer.Serialize ("Protection", static_cast<uint32> (Protection));
        SerializePassword (stream, serializer, "ProtectionPasswordNull", ProtectionPassword);
        Keyfile::SerializeList (stream, "ProtectionKeyfiles", ProtectionKeyfiles);
        serializer.Serialize ("Removable", Removable);
        serializer.Serialize ("SharedAccessAllowed", SharedAccessAllowed);
        serializer.Serialize ("SlotNumber", SlotNumber);
        serializer.Serialize ("UseBackupHeaders", UseBackupHeaders);
    }

    // Registers MountOptions with SerializerFactory during static initialisation.
    static const SerializerFactory::Registration MountOptionsRegistration {
        VARNHOLDE_SERIALIZABLE_ENTRY (MountOptions)
    };
}
