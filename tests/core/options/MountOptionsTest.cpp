/*
 * Checks the byte form of MountOptions records and the handling of their members. Each wire test
 * builds the expected stream by hand with Serializer calls in the order the record writes its
 * items, compares it with what the record writes, then reads it back and writes it again to get
 * the same bytes. Other tests cover null and empty members, copying, and malformed or truncated
 * streams. For malformed input they check the exception type and the function that threw it. The
 * helpers in the unnamed namespace build keyfile lists, list their paths and read records from
 * byte vectors.
 */
#include <algorithm>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/options/MountOptions.h"
#include "core/system/HostDevice.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "tests/core/WireBytes.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Returns a non-null list even for no paths, with one Keyfile per path in the given order.
        SharedPtr<KeyfileList> Keyfiles (const std::list<std::wstring>& paths)
        {
            SharedPtr<KeyfileList> keyfiles (new KeyfileList);
            for (const std::wstring& path : paths)
                keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (path)));
            return keyfiles;
        }

        // Dereferences the list, so the caller must pass a non-null one; the path order is kept so
        // the read-back test can compare whole lists.
        std::list<std::wstring> PathsOf (const SharedPtr<KeyfileList>& keyfiles)
        {
            std::list<std::wstring> paths;
            for (const SharedPtr<Keyfile>& keyfile : *keyfiles)
                paths.push_back (std::wstring (keyfile->GetPath()));
            return paths;
        }

        // Reads the record header and then the body from a stream over the bytes, so any refusal
        // surfaces as an exception thrown from here.
        SharedPtr<MountOptions> ReadMountOptions (const std::vector<byte>& wire)
        {
            return Serializable::DeserializeNew<MountOptions> (MemoryStreamOver (wire));
        }

        // The header and the items of a default record up to its password.
        void SerializeDefaultsBeforePassword (Serializer& serializer)
        {
            // These items and their order are fixed by the record: the reader checks each name as
            // it goes, so a changed or moved item fails to read.
            serializer.Serialize ("SerializableName", "MountOptions");
            serializer.Serialize ("CachePassword", false);
            serializer.Serialize ("FilesystemOptions", L"");
            serializer.Serialize ("FilesystemType", L"");
            // A null member is written as its "Null" flag alone, with no value item after it; the
            // full record shows a false flag followed by the value.
            serializer.Serialize ("KeyfilesNull", true);
            serializer.Serialize ("MountPointNull", true);
            serializer.Serialize ("NoFilesystem", false);
            // Both crypto flags default to true, so a default record writes true here and the full
            // record writes false.
            serializer.Serialize ("NoHardwareCrypto", true);
            serializer.Serialize ("NoKernelCrypto", true);
        }

        // Every field away from its default, both passwords and both lists.
        MountOptions FullOptions ()
        {
            // Every value differs from the default so that a field lost in writing or reading
            // changes the bytes.
            MountOptions options;
            options.CachePassword = true;
            options.FilesystemOptions = L"uid=1000,umask=077";
            options.FilesystemType = L"vfat";
            // A blank and a non-ASCII character in the paths check that wide strings survive the
            // round trip unchanged.
            options.Keyfiles = Keyfiles ({ L"/home/user/key file", L"token://slot/3/file/k\u00e9y" });
            options.MountPoint.Reset (new DirectoryPath (L"/media/varnholde5"));
            options.NoFilesystem = true;
            options.NoHardwareCrypto = false;
            options.NoKernelCrypto = false;
            options.Password.Reset (new VolumePassword (L"correct horse"));
            options.PartitionInSystemEncryptionScope = true;
            options.Path.Reset (new VolumePath (L"/home/user/volume \u4e00.vhd"));
            options.PreserveTimestamps = false;
            // HiddenVolumeReadOnly travels as the number 2 in the record.
            options.Protection = VolumeProtection::HiddenVolumeReadOnly;
            options.ProtectionPassword.Reset (new VolumePassword (L"hidden"));
            options.ProtectionKeyfiles = Keyfiles ({ L"/home/user/keys/" });
            options.Removable = true;
            options.SharedAccessAllowed = true;
            options.SlotNumber = 64;
            options.UseBackupHeaders = true;
            return options;
        }
    }

    TEST (MountOptionsTest, DefaultRecordOnTheWire)
    {
        SharedPtr<Stream> expected = NewMemoryStream();
        Serializer serializer (expected);
        SerializeDefaultsBeforePassword (serializer);
        // With the flag true, no password record follows and the next item is "PathNull".
        serializer.Serialize ("PasswordNull", true);
        serializer.Serialize ("PathNull", true);
        serializer.Serialize ("PartitionInSystemEncryptionScope", false);
        serializer.Serialize ("PreserveTimestamps", true);
        serializer.Serialize ("Protection", uint32 (0));
        serializer.Serialize ("ProtectionPasswordNull", true);
        serializer.Serialize ("ProtectionKeyfilesNull", true);
        serializer.Serialize ("Removable", false);
        serializer.Serialize ("SharedAccessAllowed", false);
        serializer.Serialize ("SlotNumber", uint32 (0));
        serializer.Serialize ("UseBackupHeaders", false);

        const MountOptions defaults;
        // The hand-built stream must match a default-constructed record byte for byte.
        EXPECT_EQ (StreamBytes (expected), SerializedBytes (defaults));

        // Reading and writing again must reproduce the same bytes, so nothing is lost or added on
        // the way in.
        SharedPtr<MountOptions> received = ReadMountOptions (StreamBytes (expected));
        EXPECT_EQ (StreamBytes (expected), SerializedBytes (*received));
        // Every pointer member comes back null, not as an empty object.
        EXPECT_FALSE (received->Keyfiles || received->MountPoint || received->Password || received->Path
            || received->ProtectionPassword || received->ProtectionKeyfiles);
    }

    TEST (MountOptionsTest, FullRecordOnTheWire)
    {
        const MountOptions options = FullOptions();

        SharedPtr<Stream> expected = NewMemoryStream();
        Serializer serializer (expected);
        serializer.Serialize ("SerializableName", "MountOptions");
        serializer.Serialize ("CachePassword", true);
        serializer.Serialize ("FilesystemOptions", L"uid=1000,umask=077");
        serializer.Serialize ("FilesystemType", L"vfat");
        serializer.Serialize ("KeyfilesNull", false);
        serializer.Serialize ("Keyfiles", std::list<std::wstring> { L"/home/user/key file", L"token://slot/3/file/k\u00e9y" });
        serializer.Serialize ("MountPointNull", false);
        serializer.Serialize ("MountPoint", L"/media/varnholde5");
        serializer.Serialize ("NoFilesystem", true);
        serializer.Serialize ("NoHardwareCrypto", false);
        serializer.Serialize ("NoKernelCrypto", false);
        serializer.Serialize ("PasswordNull", false);
        // The password is written by its own Serialize straight onto the stream after its flag,
        // not as a named item of this serializer.
        options.Password->Serialize (expected);
        serializer.Serialize ("PathNull", false);
        serializer.Serialize ("Path", L"/home/user/volume \u4e00.vhd");
        serializer.Serialize ("PartitionInSystemEncryptionScope", true);
        serializer.Serialize ("PreserveTimestamps", false);
        serializer.Serialize ("Protection", uint32 (2));
        serializer.Serialize ("ProtectionPasswordNull", false);
        options.ProtectionPassword->Serialize (expected);
        serializer.Serialize ("ProtectionKeyfilesNull", false);
        serializer.Serialize ("ProtectionKeyfiles", std::list<std::wstring> { L"/home/user/keys/" });
        serializer.Serialize ("Removable", true);
        serializer.Serialize ("SharedAccessAllowed", true);
        serializer.Serialize ("SlotNumber", uint32 (64));
        serializer.Serialize ("UseBackupHeaders", true);

        EXPECT_EQ (StreamBytes (expected), SerializedBytes (options));

        // The read-back record is checked by value, too: passwords compare by content, and the
        // keyfile paths keep their order.
        SharedPtr<MountOptions> received = ReadMountOptions (StreamBytes (expected));
        EXPECT_EQ (StreamBytes (expected), SerializedBytes (*received));
        EXPECT_TRUE (*received->Password == VolumePassword (L"correct horse"));
        EXPECT_TRUE (*received->ProtectionPassword == VolumePassword (L"hidden"));
        EXPECT_EQ ((std::list<std::wstring> { L"/home/user/key file", L"token://slot/3/file/k\u00e9y" }), PathsOf (received->Keyfiles));
        EXPECT_EQ (VolumeProtection::HiddenVolumeReadOnly, received->Protection);
        EXPECT_EQ (64u, received->SlotNumber);
    }

    // An empty list must stay distinct from a null one, so it is written with a false "Null" flag
    // and an empty list item.
    TEST (MountOptionsTest, EmptyKeyfileListsStayPresent)
    {
        MountOptions options;
        options.Keyfiles.Reset (new KeyfileList);
        options.ProtectionKeyfiles.Reset (new KeyfileList);

        const std::vector<byte> wire = SerializedBytes (options);
        SharedPtr<Stream> stream = MemoryStreamOver (wire);
        // Reads the header and then the items one by one, each under its expected name, to reach
        // the raw "Keyfiles" item.
        Serializable::DeserializeHeader (stream);
        Serializer serializer (stream);
        // The values before the keyfiles are read only to move past them.
        serializer.DeserializeBool ("CachePassword");
        serializer.DeserializeWString ("FilesystemOptions");
        serializer.DeserializeWString ("FilesystemType");
        EXPECT_FALSE (serializer.DeserializeBool ("KeyfilesNull"));
        EXPECT_TRUE (serializer.DeserializeWStringList ("Keyfiles").empty());

        SharedPtr<MountOptions> received = ReadMountOptions (wire);
        ASSERT_TRUE (received->Keyfiles);
        EXPECT_TRUE (received->Keyfiles->empty());
        ASSERT_TRUE (received->ProtectionKeyfiles);
        EXPECT_TRUE (received->ProtectionKeyfiles->empty());
    }

    // Reading into a record that already holds values must null every member the stream marks as
    // absent, not keep the old ones.
    TEST (MountOptionsTest, AbsentMembersReadBackAsNullOverWhatTheRecordHeld)
    {
        MountOptions held = FullOptions();
        SharedPtr<Stream> stream = MemoryStreamOver (SerializedBytes (MountOptions()));
        Serializable::DeserializeHeader (stream);
        // Deserialize is called on the existing object once the header is consumed, which is the
        // path that overwrites instead of creating.
        held.Deserialize (stream);

        EXPECT_FALSE (held.Password);
        EXPECT_FALSE (held.ProtectionPassword);
        EXPECT_FALSE (held.Keyfiles);
        EXPECT_FALSE (held.ProtectionKeyfiles);
        EXPECT_FALSE (held.MountPoint);
        EXPECT_FALSE (held.Path);
        // The overwritten record writes exactly like a default one, so no plain field kept its old
        // value either.
        EXPECT_EQ (SerializedBytes (MountOptions()), SerializedBytes (held));
    }

    // Assignment, CopyFrom and the copy constructor must each give new password, path, mount-point
    // and list objects, while the Keyfile objects inside the lists are shared.
    TEST (MountOptionsTest, CopiesHaveTheirOwnPasswordsAndListsOfTheSameKeyfiles)
    {
        const MountOptions source = FullOptions();
        MountOptions assigned;
        assigned = source;
        MountOptions copied;
        copied.CopyFrom (source);

        MountOptions constructed (source);

        for (const MountOptions* copy : { &assigned, &copied, &constructed })
        {
            EXPECT_EQ (SerializedBytes (source), SerializedBytes (*copy));
            EXPECT_NE (source.Password.get(), copy->Password.get());
            EXPECT_NE (source.ProtectionPassword.get(), copy->ProtectionPassword.get());
            EXPECT_NE (source.MountPoint.get(), copy->MountPoint.get());
            EXPECT_NE (source.Path.get(), copy->Path.get());
            EXPECT_NE (source.Keyfiles.get(), copy->Keyfiles.get());
            EXPECT_NE (source.ProtectionKeyfiles.get(), copy->ProtectionKeyfiles.get());

            // The sizes are asserted first so the walk over the copy's list never runs past its
            // end.
            ASSERT_EQ (source.Keyfiles->size(), copy->Keyfiles->size());
            auto copiedKeyfile = copy->Keyfiles->begin();
            for (const SharedPtr<Keyfile>& keyfile : *source.Keyfiles)
                EXPECT_EQ (keyfile.get(), (copiedKeyfile++)->get()) << "a keyfile object was not shared";
            EXPECT_EQ (source.ProtectionKeyfiles->front().get(), copy->ProtectionKeyfiles->front().get());
        }

        // Changing a copy's password leaves the source's alone.
        copied.Password->Set (L"other", 5);
        EXPECT_TRUE (*source.Password == VolumePassword (L"correct horse"));

        // Null members stay null.
        MountOptions fromDefaults (FullOptions());
        // Copying from defaults sets every member of a full record back to null.
        fromDefaults.CopyFrom (MountOptions());
        EXPECT_EQ (SerializedBytes (MountOptions()), SerializedBytes (fromDefaults));
    }

    TEST (MountOptionsTest, MalformedStreamsAreRefused)
    {
        const MountOptions options = FullOptions();

        // "Path" and "PartitionInSystemEncryptionScope" in alphabetical order.
        {
            SharedPtr<Stream> wire = NewMemoryStream();
            Serializer serializer (wire);
            SerializeDefaultsBeforePassword (serializer);
            serializer.Serialize ("PasswordNull", true);
            // The reader expects "PathNull" right after "PasswordNull", so the name check fails on
            // the swapped item with ParameterIncorrect.
            serializer.Serialize ("PartitionInSystemEncryptionScope", false);
            serializer.Serialize ("PathNull", false);
            serializer.Serialize ("Path", L"/dev/sdb1");
            EXPECT_THROW_AT (Serializable::DeserializeNew<MountOptions> (wire), ParameterIncorrect, "Varnholde::Serializer::ValidateName");
        }

        // A password of another registered class, and of a class nobody registered.
        for (const char* className : { "HostDevice", "NoSuchClass" })
        {
            SharedPtr<Stream> wire = NewMemoryStream();
            Serializer serializer (wire);
            SerializeDefaultsBeforePassword (serializer);
            serializer.Serialize ("PasswordNull", false);
            // The registered class is written as a whole record, while the unregistered one is
            // only its name item, since nothing can read further.
            if (std::string (className) == "HostDevice")
                HostDevice().Serialize (wire);
            else
                serializer.Serialize ("SerializableName", className);

            try
            {
                Serializable::DeserializeNew<MountOptions> (wire);
                ADD_FAILURE() << className << " accepted as a password";
            }
            catch (const std::runtime_error& e)
            {
                // The message must name the throwing function, which tells the two refusals apart.
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(),
                    std::string (className) == "HostDevice" ? "Varnholde::Serializable::DeserializeNew" : "Varnholde::SerializerFactory::GetNewSerializable");
            }
        }

        // Cut short anywhere.
        const std::vector<byte> wire = SerializedBytes (options);
        // Cuts within the header, partway through the items, in the middle and one byte short must
        // each throw InsufficientData and not return a partial record.
        for (size_t length : { size_t (1), size_t (30), wire.size() / 2, wire.size() - 1 })
        {
            SCOPED_TRACE (length);
            EXPECT_THROW (ReadMountOptions (std::vector<byte> (wire.begin(), wire.begin() + length)), InsufficientData);
        }
    }

    // A protection the mount flow does not know never reaches it.
    TEST (MountOptionsTest, UnknownProtectionIsRefused)
    {
        MountOptions options;
        options.Protection = VolumeProtection::HiddenVolumeReadOnly;
        std::vector<byte> wire = SerializedBytes (options);
        // The known value 2 reads back unchanged, which shows the patched stream below is
        // otherwise valid.
        EXPECT_EQ (VolumeProtection::HiddenVolumeReadOnly, ReadMountOptions (wire)->Protection);

        // The value is the last byte of the "Protection" item, 2 here.
        const std::vector<byte> name = { 'P', 'r', 'o', 't', 'e', 'c', 't', 'i', 'o', 'n', 0 };
        auto at = std::search (wire.begin(), wire.end(), name.begin(), name.end());
        ASSERT_NE (wire.end(), at);
        // Skips the name with its terminator, 8 further bytes and the first 3 bytes of the
        // four-byte value, which lands on the byte the comment above names.
        byte& value = *(at + name.size() + 8 + 3);
        // The offset is confirmed to hold 2 before the byte is changed, so a moved layout fails
        // here and not as a false pass.
        ASSERT_EQ (2, value);
        // 3 is a value the reader must refuse in DeserializeProtection instead of passing it on.
        value = 3;
        EXPECT_THROW_AT (ReadMountOptions (wire), ParameterIncorrect, "Varnholde::MountOptionsField::DeserializeProtection");
    }
}
