#include "core/options/MountOptionsField.h"

#include "core/CoreExceptions.h"
#include "core/options/MountOptions.h"
#include "core/options/UserMountOptions.h"
#include "core/system/UserMountDirectory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    namespace
    {
        typedef MountOptionsUserAccess Access;

        const MountOptions& Defaults ()
        {
            static const MountOptions defaults;
            return defaults;
        }

        std::string NullName (const MountOptionsField& field)
        {
            return std::string (field.Name) + "Null";
        }

        // A value the serializer writes and reads as it is: a bool, a number, a wide string.
        template <auto Member>
        MountOptionsField Plain (const char* name, Access::Enum access, void (*check) (MountOptions&, const MountOptionsRequester&) = nullptr)
        {
            return MountOptionsField {
                name, access,
                [] (MountOptions& target, const MountOptions& source) { target.*Member = source.*Member; },
                [] (const MountOptionsField& field, const MountOptions& options, SharedPtr<Stream>, Serializer& serializer) {
                    serializer.Serialize (field.Name, options.*Member); },
                [] (const MountOptionsField& field, MountOptions& options, SharedPtr<Stream>, Serializer& serializer) {
                    serializer.Deserialize (field.Name, options.*Member); },
                [] (const MountOptions& options) { return options.*Member == Defaults().*Member; },
                check
            };
        }

        // A list of its own holding the same keyfiles; empty counts as none.
        template <auto Member>
        MountOptionsField Keyfiles (const char* name, Access::Enum access)
        {
            return MountOptionsField {
                name, access,
                [] (MountOptions& target, const MountOptions& source) {
                    target.*Member = source.*Member ? SharedPtr<KeyfileList> (new KeyfileList (*(source.*Member))) : SharedPtr<KeyfileList>(); },
                [] (const MountOptionsField& field, const MountOptions& options, SharedPtr<Stream> stream, Serializer&) {
                    Keyfile::SerializeList (stream, field.Name, options.*Member); },
                [] (const MountOptionsField& field, MountOptions& options, SharedPtr<Stream> stream, Serializer&) {
                    options.*Member = Keyfile::DeserializeList (stream, field.Name); },
                [] (const MountOptions& options) { return !(options.*Member) || (options.*Member)->empty(); },
                nullptr
            };
        }

        // A password object of its own, written whole after its flag.
        template <auto Member>
        MountOptionsField Password (const char* name, Access::Enum access)
        {
            return MountOptionsField {
                name, access,
                [] (MountOptions& target, const MountOptions& source) {
                    target.*Member = source.*Member ? CopyVolumePassword (*(source.*Member)) : SharedPtr<VolumePassword>(); },
                [] (const MountOptionsField& field, const MountOptions& options, SharedPtr<Stream> stream, Serializer& serializer) {
                    serializer.Serialize (NullName (field), !(options.*Member));
                    if (options.*Member)
                        (options.*Member)->Serialize (stream);
                },
                [] (const MountOptionsField& field, MountOptions& options, SharedPtr<Stream> stream, Serializer& serializer) {
                    options.*Member = serializer.DeserializeBool (NullName (field)) ? SharedPtr<VolumePassword>()
                        : Serializable::DeserializeNew<VolumePassword> (stream);
                },
                [] (const MountOptions& options) { return !(options.*Member); },
                nullptr
            };
        }

        // A path of its own, written as its text after its flag.
        template <class PathType, SharedPtr<PathType> MountOptions::*Member>
        MountOptionsField Path (const char* name, Access::Enum access, void (*check) (MountOptions&, const MountOptionsRequester&) = nullptr)
        {
            return MountOptionsField {
                name, access,
                [] (MountOptions& target, const MountOptions& source) {
                    target.*Member = source.*Member ? SharedPtr<PathType> (new PathType (*(source.*Member))) : SharedPtr<PathType>(); },
                [] (const MountOptionsField& field, const MountOptions& options, SharedPtr<Stream>, Serializer& serializer) {
                    serializer.Serialize (NullName (field), !(options.*Member));
                    if (options.*Member)
                        serializer.Serialize (field.Name, static_cast<std::wstring> (*(options.*Member)));
                },
                [] (const MountOptionsField& field, MountOptions& options, SharedPtr<Stream>, Serializer& serializer) {
                    options.*Member = serializer.DeserializeBool (NullName (field)) ? SharedPtr<PathType>()
                        : SharedPtr<PathType> (new PathType (serializer.DeserializeWString (field.Name)));
                },
                [] (const MountOptions& options) { return !(options.*Member); },
                check
            };
        }

        void CheckFilesystemOptions (MountOptions& options, const MountOptionsRequester& requester)
        {
            options.FilesystemOptions = StringConverter::ToWide (
                UserMountOptions (requester.UserId, requester.GroupId).Check (StringConverter::ToSingle (options.FilesystemOptions, true)));
        }

        void CheckFilesystemType (MountOptions& options, const MountOptionsRequester&)
        {
            if (!options.FilesystemType.empty())
                UserMountOptions::CheckFilesystemType (StringConverter::ToSingle (options.FilesystemType, true));
        }

        // Told here, before anything is built; the core checks again once
        // the slot has filled in a default, and on the directory it mounts
        // on. A default mount point that does not exist yet is made by the
        // core, root's; one that exists is no directory of the user's.
        void CheckMountPoint (MountOptions& options, const MountOptionsRequester& requester)
        {
            if (options.NoFilesystem || !options.MountPoint || std::wstring (*options.MountPoint).empty())
                return;
            if (requester.IsDefaultMountPoint (*options.MountPoint) && !options.MountPoint->IsDirectory())
                return;
            UserMountDirectory (*options.MountPoint, requester.UserId);
        }
    }

    void MountOptionsField::DeserializeProtection (const MountOptionsField& field, MountOptions& options, SharedPtr<Stream>, Serializer& serializer)
    {
        const uint32 protection = serializer.DeserializeUInt32 (field.Name);
        if (protection > VolumeProtection::HiddenVolumeReadOnly)
            throw ParameterIncorrect (SRC_POS);
        options.Protection = static_cast<VolumeProtection::Enum> (protection);
    }

    const std::vector<MountOptionsField>& MountOptionsField::GetTable ()
    {
        // The order of the wire: alphabetical by name, but for Path, which
        // comes before PartitionInSystemEncryptionScope.
        static const std::vector<MountOptionsField> table {
            // Read by the user's own process alone.
            Plain<&MountOptions::CachePassword> ("CachePassword", Access::Free),
            Plain<&MountOptions::FilesystemOptions> ("FilesystemOptions", Access::Checked, CheckFilesystemOptions),
            Plain<&MountOptions::FilesystemType> ("FilesystemType", Access::Checked, CheckFilesystemType),
            // Would be read as root; the user's process applies them.
            Keyfiles<&MountOptions::Keyfiles> ("Keyfiles", Access::Refused),
            Path<DirectoryPath, &MountOptions::MountPoint> ("MountPoint", Access::Checked, CheckMountPoint),
            Plain<&MountOptions::NoFilesystem> ("NoFilesystem", Access::Free),
            // Nothing acts on it.
            Plain<&MountOptions::NoHardwareCrypto> ("NoHardwareCrypto", Access::Free),
            // A user's volume is always served through its image.
            Plain<&MountOptions::NoKernelCrypto> ("NoKernelCrypto", Access::CheckedByCore),
            Password<&MountOptions::Password> ("Password", Access::Free),
            // Opened with the user's rights.
            Path<VolumePath, &MountOptions::Path> ("Path", Access::CheckedByCore),
            // The volume layer would read the header from the whole drive
            // that a name derived from the path gives, as root.
            Plain<&MountOptions::PartitionInSystemEncryptionScope> ("PartitionInSystemEncryptionScope", Access::Refused),
            // Times are set back only on a host the user owns.
            Plain<&MountOptions::PreserveTimestamps> ("PreserveTimestamps", Access::CheckedByCore),
            // A host the user may only read is mounted read-only whatever is asked.
            MountOptionsField {
                "Protection", Access::CheckedByCore,
                [] (MountOptions& target, const MountOptions& source) { target.Protection = source.Protection; },
                [] (const MountOptionsField& field, const MountOptions& options, SharedPtr<Stream>, Serializer& serializer) {
                    serializer.Serialize (field.Name, static_cast<uint32> (options.Protection)); },
                DeserializeProtection,
                [] (const MountOptions& options) { return options.Protection == Defaults().Protection; },
                nullptr
            },
            Password<&MountOptions::ProtectionPassword> ("ProtectionPassword", Access::Free),
            Keyfiles<&MountOptions::ProtectionKeyfiles> ("ProtectionKeyfiles", Access::Refused),
            // Nothing acts on it.
            Plain<&MountOptions::Removable> ("Removable", Access::Free),
            // The host is the user's to open; what another mount holds is
            // shared only read-only.
            Plain<&MountOptions::SharedAccessAllowed> ("SharedAccessAllowed", Access::CheckedByCore),
            // A slot must be free and in range.
            Plain<&MountOptions::SlotNumber> ("SlotNumber", Access::CheckedByCore),
            Plain<&MountOptions::UseBackupHeaders> ("UseBackupHeaders", Access::Free),
        };
        return table;
    }
}
