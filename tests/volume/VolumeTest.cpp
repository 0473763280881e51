/*
 * Builds encrypted hosts in a temporary file by writing first- and second-generation normal and
 * hidden headers and sector data directly at fixed offsets. It then opens them through Volume and
 * checks the layout chosen, where the data lies, and which exception each failure throws from
 * which function. It also checks how bounds, read-only mode and hidden-volume protection guard
 * reads and writes. The VolumeTest fixture owns the directory, a seeded generator and two 64-byte
 * data keys. Each test builds its host, opens it through the Open helper and compares bytes as
 * hex, so mismatches print readably. HiddenVolumeProtectionTest rebuilds a second-generation host
 * with both volumes before each of its tests.
 */
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/Volume.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // 4 MiB, or 4194304 bytes, which holds both layouts' header areas plus a 1 MiB hidden
        // volume; every offset counted from the end is taken from this size.
        const uint64 HostSize = 4 << 20;
        const std::string OuterPassword = "outer password";
        const std::string HiddenPassword = "hidden password";

        // Second generation: the outer volume between the four header
        // areas, a hidden one of 1 MiB at 2 MiB inside it.
        const uint64 V2OuterStart = 131072;
        // 4194304 − 262144 = 3932160 bytes, so the outer data runs from host offset 131072 to
        // 4063232, where the outer backup header area begins.
        const uint64 V2OuterSize = HostSize - 262144;
        // Host offsets 2097152 to 3145728 lie wholly inside the outer data; in outer data-area
        // offsets this is 2097152 − 131072 = 1966080 onward.
        const uint64 V2HiddenStart = 2 << 20;
        const uint64 V2HiddenSize = 1 << 20;

        // First generation: the hidden data right in front of its header,
        // 1536 bytes before the end.
        const uint64 V1HiddenSize = 1 << 20;
        // 4194304 − 1536 − 1048576 = 3144192, so the hidden data ends at 4192768, the host offset
        // of the hidden header written at -1536.
        const uint64 V1HiddenStart = HostSize - 1536 - V1HiddenSize;
    }

    class VolumeTest : public ::testing::Test
    {
    protected:
        // Directory is declared before HostPath and so is built first, which HostPath needs; the
        // fixed seed makes every key and payload repeat from run to run.
        VolumeTest () : HostPath (Directory / "host"), Random (0x564f4c554d45)
        {
            // Drawn in the constructor, so each test starts with the same two keys for a given
            // seed.
            OuterKey = Random.Bytes (64);
            HiddenKey = Random.Bytes (64);
        }

        // Fills only the header fields the tests vary: the data key, and an encrypted area given
        // by its start and size. A hidden header states its own size as the hidden size, and an
        // outer header states zero; for example, Fields(HiddenKey, 2097152, 1048576, true) gives a
        // hidden size of 1048576.
        HeaderFields Fields (const Bytes& dataKey, uint64 start, uint64 size, bool hidden) const
        {
            HeaderFields fields;
            fields.DataKey = dataKey;
            fields.EncryptedAreaStart = start;
            // Data size and encrypted area length are always equal here, so no header claims more
            // data than its area holds.
            fields.VolumeDataSize = fields.EncryptedAreaLength = size;
            fields.HiddenVolumeDataSize = hidden ? size : 0;
            return fields;
        }

        // Writes the outer header at host offset 0 and its backup 131072 bytes before the end.
        // When asked, it also writes the hidden header at 65536 and its backup in the last 64 KiB.
        // Each header takes 65536 bytes, is sealed with the given kdf and cipher, and gets fresh
        // random bytes of its own.
        void BuildV2 (const VolumeHost& host, bool withHidden, const EncryptionAlgorithm& algorithm = GOST(), const Pkcs5Kdf& kdf = Pkcs5HmacStribog())
        {
            const HeaderFields outer = Fields (OuterKey, V2OuterStart, V2OuterSize, false);
            host.WriteHeader (0, outer, 65536, OuterPassword, kdf, algorithm, Random.Bytes (64));
            host.WriteHeader (-131072, outer, 65536, OuterPassword, kdf, algorithm, Random.Bytes (64));

            if (withHidden)
            {
                const HeaderFields hidden = Fields (HiddenKey, V2HiddenStart, V2HiddenSize, true);
                host.WriteHeader (65536, hidden, 65536, HiddenPassword, kdf, algorithm, Random.Bytes (64));
                host.WriteHeader (-65536, hidden, 65536, HiddenPassword, kdf, algorithm, Random.Bytes (64));
            }
        }

        // Writes a 512-byte outer header at offset 0 and, when asked, a 512-byte hidden header
        // 1536 bytes before the end. Both carry version 3 and required program version 0x0500,
        // which is below the 0x0600 that AnOldV2HeaderOpensAsV1Normal shows to select the second
        // generation.
        void BuildV1 (const VolumeHost& host, bool withHidden, const EncryptionAlgorithm& algorithm = GOST(), const Pkcs5Kdf& kdf = Pkcs5HmacStribog())
        {
            // Start and size are zero; the first-generation normal layout is expected to take its
            // data from byte 512 to the host's end instead.
            HeaderFields outer = Fields (OuterKey, 0, 0, false);
            outer.Version = 3;
            outer.MinProgramVersion = 0x0500;
            host.WriteHeader (0, outer, 512, OuterPassword, kdf, algorithm, Random.Bytes (64));

            if (withHidden)
            {
                HeaderFields hidden = Fields (HiddenKey, 0, V1HiddenSize, true);
                hidden.Version = 3;
                hidden.MinProgramVersion = 0x0500;
                host.WriteHeader (-1536, hidden, 512, HiddenPassword, kdf, algorithm, Random.Bytes (64));
            }
        }

        // Opens the host by path with the defaults most tests need, mapping each test setting to
        // Volume::Open's parameters. Timestamps are not preserved. An empty protection password
        // becomes a null pointer, so a row with "" as protection password tests a missing one.
        void Open (Volume& volume, const std::string& password, VolumeProtection::Enum protection = VolumeProtection::None,
            const std::string& protectionPassword = std::string(), bool useBackupHeaders = false, SharedPtr<KeyfileList> keyfiles = SharedPtr<KeyfileList>(),
            SharedPtr<KeyfileList> protectionKeyfiles = SharedPtr<KeyfileList>(), VolumeType::Enum volumeType = VolumeType::Unknown,
            bool systemScope = false)
        {
            // The second argument false asks not to preserve the host's timestamps, as
            // TimestampsOfTheHostAreKeptWhenAsked shows by passing true there.
            volume.Open (VolumePath (FilesystemPath (HostPath)), false, PasswordOf (password), keyfiles, protection,
                protectionPassword.empty() ? SharedPtr<VolumePassword>() : PasswordOf (protectionPassword), protectionKeyfiles, false,
                volumeType, useBackupHeaders, systemScope);
        }

        // Creates a three-byte keyfile and returns a list holding only it. No header is ever built
        // with a keyfile, so any open that passes this list fails even with the right password.
        SharedPtr<KeyfileList> Keyfiles ()
        {
            const std::string path = Directory / "keyfile";
            VolumeHost keyfile (path);
            keyfile.Write (0, Bytes { 'k', 'e', 'y' });
            SharedPtr<KeyfileList> keyfiles (new KeyfileList);
            keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (path))));
            return keyfiles;
        }

        // Decrypts size bytes from a data-area offset; the offset and the size must both be
        // multiples of 512, or ReadSectors throws ParameterIncorrect.
        Bytes ReadVolume (Volume& volume, uint64 offset, size_t size)
        {
            Bytes data (size);
            volume.ReadSectors (BufferPtr (data.data(), data.size()), offset);
            return data;
        }

        // Uses the const-buffer overload, which leaves the caller's plaintext as it was; the
        // in-place variant is called directly where it is tested.
        void WriteVolume (Volume& volume, uint64 offset, const Bytes& data)
        {
            volume.WriteSectors (ConstBufferPtr (data.data(), data.size()), offset);
        }

        // Declared first, so it is destroyed last, after HostPath and any host file object in a
        // derived fixture.
        TemporaryDirectory Directory;
        const std::string HostPath;
        SeededRandom Random;
        Bytes OuterKey;
        Bytes HiddenKey;
    };

    // A host of each layout, built at that layout's offsets, opens with the
    // volume type left open in the right layout, with data where the
    // layout puts it; the second generation also through its backups.
    TEST_F (VolumeTest, EveryLayoutOpensWhereItsHeaderLies)
    {
        // Puts the generator's description into every failure message of this test, so a failure
        // can be matched to its random data.
        SCOPED_TRACE (Random.Description());

        // Each row gives a layout to build and to expect: generation, which volume to open, and
        // whether only backups remain. It also gives the cipher and kdf to build with, and the
        // expected layout class, data offset, data size and header size.
        const struct Row
        {
            const char* Case;
            bool SecondGeneration;
            bool Hidden;
            bool Backup;
            SharedPtr<EncryptionAlgorithm> Algorithm;
            SharedPtr<Pkcs5Kdf> Kdf;
            std::string Layout;
            uint64 DataOffset;
            uint64 DataSize;
            uint32 HeaderSize;
        } rows[] = {
            { "V2 normal", true, false, false, SharedPtr<EncryptionAlgorithm> (new GOST()), SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog()),
                LayoutClassName<VolumeLayoutV2Normal>(), V2OuterStart, V2OuterSize, 65536 },
            { "V2 normal, backup", true, false, true, SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), SharedPtr<Pkcs5Kdf> (new Pkcs5HmacWhirlpool()),
                LayoutClassName<VolumeLayoutV2Normal>(), V2OuterStart, V2OuterSize, 65536 },
            { "V2 hidden", true, true, false, SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), SharedPtr<Pkcs5Kdf> (new Pkcs5HmacGostHash()),
                LayoutClassName<VolumeLayoutV2Hidden>(), V2HiddenStart, V2HiddenSize, 65536 },
            { "V2 hidden, backup", true, true, true, SharedPtr<EncryptionAlgorithm> (new GOST()), SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog()),
                LayoutClassName<VolumeLayoutV2Hidden>(), V2HiddenStart, V2HiddenSize, 65536 },
            { "V1 normal", false, false, false, SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), SharedPtr<Pkcs5Kdf> (new Pkcs5HmacGostHash()),
                LayoutClassName<VolumeLayoutV1Normal>(), 512, HostSize - 512, 512 },
            { "V1 hidden", false, true, false, SharedPtr<EncryptionAlgorithm> (new GOST()), SharedPtr<Pkcs5Kdf> (new Pkcs5HmacWhirlpool()),
                LayoutClassName<VolumeLayoutV1Hidden>(), V1HiddenStart, V1HiddenSize, 512 },
        };

        for (const Row& row : rows)
        {
            SCOPED_TRACE (row.Case);
            // Deletes the previous row's host before a new one of HostSize is made, so each row
            // starts from its own file.
            std::remove (HostPath.c_str());
            VolumeHost host (HostPath, HostSize);
            // Both volumes are built in every row, so outer and hidden headers lie side by side
            // and only the password picks which one opens.
            if (row.SecondGeneration)
                BuildV2 (host, true, *row.Algorithm, *row.Kdf);
            else
                BuildV1 (host, true, *row.Algorithm, *row.Kdf);

            // Only the backups are left to open from.
            if (row.Backup)
            {
                // Zeroes the first 131072 bytes, which hold both primary headers of the second
                // generation. An open without backups must then fail before the backup open below
                // succeeds.
                host.Write (0, Bytes (131072, 0));
                Volume volume;
                EXPECT_THROW_AT (Open (volume, row.Hidden ? HiddenPassword : OuterPassword), PasswordIncorrect, "Varnholde::Volume::Open");
            }

            const Bytes& key = row.Hidden ? HiddenKey : OuterKey;
            // The first 4096 and last 1024 bytes bracket the data area, so a wrong data offset or
            // size makes one of the two reads below mismatch.
            const Bytes first = Random.Bytes (4096), last = Random.Bytes (1024);
            host.WriteData (row.DataOffset, first, *row.Algorithm, key);
            // For V2 normal this writes at 131072 + 3932160 − 1024 = 4062208, the last kilobyte
            // before the outer backup header.
            host.WriteData (row.DataOffset + row.DataSize - last.size(), last, *row.Algorithm, key);

            Volume volume;
            // The last argument opens from the backup headers in exactly the rows whose primaries
            // were zeroed.
            Open (volume, row.Hidden ? HiddenPassword : OuterPassword, VolumeProtection::None, std::string(), row.Backup);
            EXPECT_EQ (row.Layout, LayoutName (volume));
            EXPECT_EQ (row.Hidden ? VolumeType::Hidden : VolumeType::Normal, volume.GetType());
            EXPECT_EQ (row.DataOffset, volume.GetDataOffset());
            EXPECT_EQ (row.DataSize, volume.GetSize());
            // The host size stays 4194304 whichever part of it the volume uses.
            EXPECT_EQ (HostSize, volume.GetHostSize());
            EXPECT_EQ (512u, volume.GetSectorSize());
            // 512 for first-generation headers, 65536 for second-generation ones.
            EXPECT_EQ (row.HeaderSize, volume.GetHeader()->GetHeaderSize());
            EXPECT_EQ (row.Kdf->GetName(), volume.GetHeader()->GetPkcs5Kdf()->GetName());
            EXPECT_EQ (row.Algorithm->GetName(), volume.GetEncryptionAlgorithm()->GetName());
            EXPECT_EQ (L"XTS", volume.GetEncryptionMode()->GetName());
            EXPECT_EQ (std::wstring (FilesystemPath (HostPath)), std::wstring (volume.GetPath()));
            EXPECT_FALSE (volume.IsInSystemEncryptionScope());

            EXPECT_EQ (ToHex (first), ToHex (ReadVolume (volume, 0, first.size())));
            EXPECT_EQ (ToHex (last), ToHex (ReadVolume (volume, row.DataSize - last.size(), last.size())));
            // Both reads count: 4096 + 1024 = 5120 bytes.
            EXPECT_EQ (first.size() + last.size(), volume.GetTotalDataRead());

            // A write lands where the layout keeps the data, numbered by host offset.
            const Bytes written = Random.Bytes (1536);
            // 1536 bytes at data offset 2048 cover data-area sectors 4 through 6.
            WriteVolume (volume, 2048, written);
            // For V2 normal both the expected ciphertext and the host read use offset 131072 +
            // 2048 = 133120.
            EXPECT_EQ (ToHex (VolumeHost::Encrypted (written, row.DataOffset + 2048, *row.Algorithm, key)),
                ToHex (host.Read (static_cast<int64_t> (row.DataOffset + 2048), written.size())));

            volume.Close();
            // After Close the volume holds no file.
            EXPECT_FALSE (volume.GetFile());
        }
    }

    TEST_F (VolumeTest, BackupHeadersAreTriedOnlyInTheSecondGeneration)
    {
        VolumeHost host (HostPath, HostSize);
        // A first-generation host has no backup headers, so asking for them leaves nothing that
        // either password opens.
        BuildV1 (host, true);

        for (const std::string& password : { OuterPassword, HiddenPassword })
        {
            Volume volume;
            EXPECT_THROW_AT (Open (volume, password, VolumeProtection::None, std::string(), true), PasswordIncorrect, "Varnholde::Volume::Open");
        }
    }

    // Opening asked for one type tries only that type's layouts.
    TEST_F (VolumeTest, TheVolumeTypeChoosesTheLayouts)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, true);

        Volume hiddenAsNormal;
        // The hidden password matches only hidden headers, which an open restricted to normal
        // layouts never tries; the reverse holds for the outer password below.
        EXPECT_THROW_AT (Open (hiddenAsNormal, HiddenPassword, VolumeProtection::None, std::string(), false, SharedPtr<KeyfileList>(),
            SharedPtr<KeyfileList>(), VolumeType::Normal), PasswordIncorrect, "Varnholde::Volume::Open");

        Volume outerAsHidden;
        EXPECT_THROW_AT (Open (outerAsHidden, OuterPassword, VolumeProtection::None, std::string(), false, SharedPtr<KeyfileList>(),
            SharedPtr<KeyfileList>(), VolumeType::Hidden), PasswordIncorrect, "Varnholde::Volume::Open");

        Volume hidden;
        Open (hidden, HiddenPassword, VolumeProtection::None, std::string(), false, SharedPtr<KeyfileList>(), SharedPtr<KeyfileList>(), VolumeType::Hidden);
        EXPECT_EQ (VolumeType::Hidden, hidden.GetType());
    }

    // A header at offset 0 whose required program version predates the
    // second generation is a first-generation normal header.
    TEST_F (VolumeTest, AnOldV2HeaderOpensAsV1Normal)
    {
        // Each row writes one 64 KiB header at offset 0 with second-generation fields, differing
        // only in required program version. With 0x05FF it opens as first-generation normal, with
        // a 512-byte header and data from byte 512. With 0x0600 it opens as second-generation
        // normal, with data from 131072.
        const struct { uint16 MinProgramVersion; std::string Layout; uint64 DataOffset; uint64 DataSize; uint32 HeaderSize; } rows[] = {
            { 0x05FF, LayoutClassName<VolumeLayoutV1Normal>(), 512, HostSize - 512, 512 },
            { 0x0600, LayoutClassName<VolumeLayoutV2Normal>(), V2OuterStart, V2OuterSize, 65536 },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.MinProgramVersion);
            VolumeHost host (HostPath, HostSize);
            HeaderFields fields = Fields (OuterKey, V2OuterStart, V2OuterSize, false);
            fields.MinProgramVersion = row.MinProgramVersion;
            host.WriteHeader (0, fields, 65536, OuterPassword, Pkcs5HmacStribog(), GRASSHOPPER(), Random.Bytes (64));

            Volume volume;
            Open (volume, OuterPassword);
            EXPECT_EQ (row.Layout, LayoutName (volume));
            EXPECT_EQ (row.DataOffset, volume.GetDataOffset());
            EXPECT_EQ (row.DataSize, volume.GetSize());
            EXPECT_EQ (row.HeaderSize, volume.GetHeader()->GetHeaderSize());
            // The volume and its layout hold one and the same header object.
            EXPECT_EQ (volume.GetHeader().get(), volume.GetLayout()->GetHeader().get());
        }

        // A first-generation host too small for a second-generation header
        // opens through the first-generation layout itself.
        std::remove (HostPath.c_str());
        // A 32 KiB host, smaller than even the 128 KiB of second-generation header area at one
        // end.
        VolumeHost small (HostPath, 32768);
        HeaderFields fields = Fields (OuterKey, 0, 0, false);
        fields.MinProgramVersion = 0x0400;
        small.WriteHeader (0, fields, 512, OuterPassword, Pkcs5HmacStribog(), GOST(), Random.Bytes (64));
        Volume volume;
        Open (volume, OuterPassword);
        EXPECT_EQ (LayoutClassName<VolumeLayoutV1Normal>(), LayoutName (volume));
        // 32768 − 512 = 32256 bytes of data after the 512-byte header.
        EXPECT_EQ (32768u - 512, volume.GetSize());
    }

    TEST_F (VolumeTest, WhenNothingOpensTheErrorSaysWhatMayBeWrong)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        SharedPtr<KeyfileList> keyfiles = Keyfiles();

        // Each row is an open that must fail, with the exact exception type and the function its
        // message must name. An empty keyfile list counts as none and yields PasswordIncorrect.
        // Any keyfile turns the error into PasswordKeyfilesIncorrect, even with the right
        // password. An empty password fails earlier, in header decryption. System scope gives
        // PartitionDeviceRequired on a file, and PasswordOrKeyboardLayoutIncorrect when only
        // hidden layouts are asked for with keyfiles.
        const struct
        {
            const char* Case;
            std::function<void (Volume&)> Open;
            const std::type_info& Exception;
            const char* Raiser;
        } rows[] = {
            { "wrong password", [&] (Volume& v) { Open (v, "wrong"); }, typeid (PasswordIncorrect), "Varnholde::Volume::Open" },
            { "wrong password, empty keyfile list", [&] (Volume& v) { Open (v, "wrong", VolumeProtection::None, std::string(), false,
                SharedPtr<KeyfileList> (new KeyfileList)); }, typeid (PasswordIncorrect), "Varnholde::Volume::Open" },
            { "wrong password with keyfiles", [&] (Volume& v) { Open (v, "wrong", VolumeProtection::None, std::string(), false, keyfiles); },
                typeid (PasswordKeyfilesIncorrect), "Varnholde::Volume::Open" },
            { "right password with keyfiles", [&] (Volume& v) { Open (v, OuterPassword, VolumeProtection::None, std::string(), false, keyfiles); },
                typeid (PasswordKeyfilesIncorrect), "Varnholde::Volume::Open" },
            { "no password", [&] (Volume& v) { Open (v, ""); }, typeid (PasswordEmpty), "Varnholde::VolumeHeader::Decrypt" },
            // A file is no partition of a system drive.
            { "system scope on a file", [&] (Volume& v) { Open (v, OuterPassword, VolumeProtection::None, std::string(), false,
                SharedPtr<KeyfileList>(), SharedPtr<KeyfileList>(), VolumeType::Unknown, true); },
                typeid (PartitionDeviceRequired), "Varnholde::Volume::Open" },
            { "system scope, hidden volumes only", [&] (Volume& v) { Open (v, OuterPassword, VolumeProtection::None, std::string(), false,
                keyfiles, SharedPtr<KeyfileList>(), VolumeType::Hidden, true); },
                typeid (PasswordOrKeyboardLayoutIncorrect), "Varnholde::Volume::Open" },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Case);
            Volume volume;
            try
            {
                row.Open (volume);
                ADD_FAILURE() << "nothing thrown";
            }
            catch (const Exception& e)
            {
                // The dynamic type must match exactly, so a subclass of the expected exception
                // fails the row; the actual name is printed on a mismatch.
                EXPECT_EQ (row.Exception, typeid (e)) << typeid (e).name();
                // The message must name the row's raising function, as judged by
                // IsSourcePositionOf.
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), row.Raiser);
                // None of these failures carries a subject.
                EXPECT_EQ (L"", e.GetSubject());
            }

            // Whatever failed, the volume is closed again.
            EXPECT_FALSE (volume.GetFile());
            // Close after a failed open throws NotInitialized, as it does on a volume never
            // opened.
            EXPECT_THROW_AT (volume.Close(), NotInitialized, "Varnholde::Volume::Close");
        }
    }

    TEST_F (VolumeTest, ErrorsOfTheHostAndTheHeaderPassUnchanged)
    {
        Volume unopened;
        // A null File is refused as a parameter.
        EXPECT_THROW_AT (unopened.Open (SharedPtr<File>(), PasswordOf (OuterPassword), SharedPtr<KeyfileList>()), ParameterIncorrect,
            "Varnholde::Volume::Open");
        EXPECT_THROW_AT (unopened.Close(), NotInitialized, "Varnholde::Volume::Close");

        Volume missing;
        // No host file exists yet in this test, so the file system error from File::Open passes
        // through as a SystemException.
        EXPECT_THROW_AT (Open (missing, OuterPassword), SystemException, "Varnholde::File::Open");

        // Too small for the V1 hidden header's place: the seek fails before
        // any password error.
        {
            // 1000 bytes is less than the 1536 bytes back from the end where the first-generation
            // hidden header lies.
            VolumeHost tiny (HostPath, 1000);
            Volume volume;
            EXPECT_THROW_AT (Open (volume, "wrong"), SystemException, "Varnholde::File::SeekEnd");
            // The failed open holds no file afterwards.
            EXPECT_FALSE (volume.GetFile());
        }

        // A header that opens but needs a later program.
        std::remove (HostPath.c_str());
        VolumeHost host (HostPath, HostSize);
        HeaderFields fields = Fields (OuterKey, V2OuterStart, V2OuterSize, false);
        // A value above every version the other tests use: the password decrypts the header, and
        // only deserialization then refuses it.
        fields.MinProgramVersion = 0x1301;
        host.WriteHeader (0, fields, 65536, OuterPassword, Pkcs5HmacStribog(), GOST(), Random.Bytes (64));
        Volume later;
        EXPECT_THROW_AT (Open (later, OuterPassword), HigherVersionRequired, "Varnholde::VolumeHeader::Deserialize");
        // Even a failure after a successful decryption leaves no file held.
        EXPECT_FALSE (later.GetFile());
    }

    // Each test here runs against a fresh second-generation host with both volumes. Host is a
    // pointer so that it can be built in SetUp, after the base fixture's members exist.
    class HiddenVolumeProtectionTest : public VolumeTest
    {
    protected:
        void SetUp () override
        {
            Host.reset (new VolumeHost (HostPath, HostSize));
            BuildV2 (*Host, true);
        }

        // Host bytes around the protected range, to see that nothing was written.
        Bytes Around () const { return Host->Read (static_cast<int64_t> (V2HiddenStart - 65536), 2 * 65536 + V2HiddenSize); }

        std::unique_ptr<VolumeHost> Host;
    };

    TEST_F (HiddenVolumeProtectionTest, WritesUpToTheHiddenVolumePass)
    {
        Volume volume;
        // The outer password opens the outer volume; the hidden password only locates the range to
        // protect, and the type stays Normal.
        Open (volume, OuterPassword, VolumeProtection::HiddenVolumeReadOnly, HiddenPassword);
        EXPECT_EQ (VolumeType::Normal, volume.GetType());
        EXPECT_EQ (VolumeProtection::HiddenVolumeReadOnly, volume.GetProtectionType());

        // 2097152 − 131072 = 1966080 in outer data-area offsets; protectedEnd is then 3014656.
        const uint64 protectedStart = V2HiddenStart - V2OuterStart;
        const uint64 protectedEnd = protectedStart + V2HiddenSize;

        // Ending with the byte before the range, and beginning at its end.
        WriteVolume (volume, protectedStart - 4096, Random.Bytes (4096));
        WriteVolume (volume, protectedEnd, Random.Bytes (4096));
        EXPECT_FALSE (volume.IsHiddenVolumeProtectionTriggered());
        // Both 4096-byte writes count; the top write offset is the end of the higher one, 3014656
        // + 4096 = 3018752.
        EXPECT_EQ (8192u, volume.GetTotalDataWritten());
        EXPECT_EQ (protectedEnd + 4096, volume.GetTopWriteOffset());
    }

    TEST_F (HiddenVolumeProtectionTest, AWriteTouchingTheHiddenVolumeTriggersProtection)
    {
        const uint64 protectedStart = V2HiddenStart - V2OuterStart;
        const uint64 protectedEnd = protectedStart + V2HiddenSize;

        // Each hit overlaps the hidden data by at least one sector. For example, the first covers
        // 1965568 to 1966592, and its second sector is the hidden volume's first.
        const struct { const char* Case; uint64 Offset; size_t Length; } hits[] = {
            { "reaching its first byte", protectedStart - 512, 1024 },
            { "inside", protectedStart + 65536, 512 },
            { "ending with its last byte", protectedEnd - 512, 512 },
            { "over all of it", protectedStart - 512, V2HiddenSize + 1024 },
        };

        for (const auto& hit : hits)
        {
            SCOPED_TRACE (hit.Case);
            Volume volume;
            // Each hit opens its own volume, since a triggered protection stays on for the rest of
            // that volume's life.
            Open (volume, OuterPassword, VolumeProtection::HiddenVolumeReadOnly, HiddenPassword);
            // Host bytes from 64 KiB before to 64 KiB after the hidden data, so even the hit's
            // sectors outside the range are shown unwritten.
            const Bytes before = Around();

            const Bytes data = Random.Bytes (hit.Length);
            EXPECT_THROW_AT (WriteVolume (volume, hit.Offset, data), VolumeProtected, "Varnholde::Volume::CheckProtectedRange");
            EXPECT_TRUE (volume.IsHiddenVolumeProtectionTriggered());
            EXPECT_EQ (ToHex (before), ToHex (Around()));
            // The refused write is not counted in part: neither the total nor the top offset
            // moves.
            EXPECT_EQ (0u, volume.GetTotalDataWritten());
            EXPECT_EQ (0u, volume.GetTopWriteOffset());

            // From now on every write is refused, wherever it goes; reads go on.
            EXPECT_THROW_AT (WriteVolume (volume, 0, Random.Bytes (512)), VolumeProtected, "Varnholde::Volume::WriteSectors");
            // Offset 0 and protectedEnd were allowed before the trigger; now WriteSectors itself
            // refuses them, before any range check.
            EXPECT_THROW_AT (WriteVolume (volume, protectedEnd, Random.Bytes (512)), VolumeProtected, "Varnholde::Volume::WriteSectors");
            ReadVolume (volume, protectedStart, 4096);
            ReadVolume (volume, 0, 512);
            // 4096 + 512 = 4608: reads, even of the protected range, still succeed and are
            // counted.
            EXPECT_EQ (4608u, volume.GetTotalDataRead());
            EXPECT_TRUE (volume.IsHiddenVolumeProtectionTriggered());
        }
    }

    TEST_F (HiddenVolumeProtectionTest, TheProtectionPasswordMustOpenAHiddenVolume)
    {
        SharedPtr<KeyfileList> keyfiles = Keyfiles();

        // Each row opens with HiddenVolumeReadOnly, and every failure must be raised in
        // Volume::Open with the row's exception type.
        const struct
        {
            const char* Case;
            std::string Password;
            std::string ProtectionPassword;
            SharedPtr<KeyfileList> ProtectionKeyfiles;
            const std::type_info& Exception;
        } rows[] = {
            { "wrong protection password", OuterPassword, "wrong", SharedPtr<KeyfileList>(), typeid (ProtectionPasswordIncorrect) },
            { "empty protection keyfile list", OuterPassword, "wrong", SharedPtr<KeyfileList> (new KeyfileList), typeid (ProtectionPasswordIncorrect) },
            { "wrong protection password with keyfiles", OuterPassword, HiddenPassword, keyfiles, typeid (ProtectionPasswordKeyfilesIncorrect) },
            // An empty protection password fails as a password too.
            { "no protection password", OuterPassword, "", SharedPtr<KeyfileList>(), typeid (ProtectionPasswordIncorrect) },
            // Only an outer volume can protect a hidden one.
            { "the hidden volume's own password", HiddenPassword, HiddenPassword, SharedPtr<KeyfileList>(), typeid (PasswordIncorrect) },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Case);
            Volume volume;
            try
            {
                // The main keyfiles are always null, so the outer password alone opens the outer
                // volume and only the protection arguments vary.
                Open (volume, row.Password, VolumeProtection::HiddenVolumeReadOnly, row.ProtectionPassword, false, SharedPtr<KeyfileList>(),
                    row.ProtectionKeyfiles);
                ADD_FAILURE() << "nothing thrown";
            }
            catch (const Exception& e)
            {
                EXPECT_EQ (row.Exception, typeid (e)) << typeid (e).name();
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::Volume::Open");
            }
            // No failed open leaves a file held.
            EXPECT_FALSE (volume.GetFile());
        }
    }

    // A hidden header can give any size: a range that would run past the
    // end of the address space ends there instead of wrapping round to an
    // empty one that protects nothing.
    TEST_F (VolumeTest, AnEndlessHiddenVolumeIsProtectedToTheEnd)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        // A hidden size of the largest uint64, so start plus size overflows: 2097152 + (2^64 − 1)
        // wraps to 2097151.
        HeaderFields hidden = Fields (HiddenKey, V2HiddenStart, std::numeric_limits<uint64>::max(), true);
        host.WriteHeader (65536, hidden, 65536, HiddenPassword, Pkcs5HmacStribog(), GOST(), Random.Bytes (64));

        Volume volume;
        Open (volume, OuterPassword, VolumeProtection::HiddenVolumeReadOnly, HiddenPassword);
        // The last sector before the hidden start, at data-area offset 1965568, is still writable.
        WriteVolume (volume, V2HiddenStart - V2OuterStart - 512, Random.Bytes (512));
        // The outer data's last sector, 3931648, lies far beyond any real hidden data, yet it is
        // inside the range clamped to the end.
        EXPECT_THROW_AT (WriteVolume (volume, V2OuterSize - 512, Random.Bytes (512)), VolumeProtected, "Varnholde::Volume::CheckProtectedRange");
    }

    // A first-generation hidden header whose size is more than its host
    // holds puts the data area "before" the host's start. Sector I/O must
    // not wrap round onto the outer volume's header at host offset 0.
    TEST_F (VolumeTest, AHiddenVolumeLargerThanItsHostReachesNothingOutsideIt)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV1 (host, false);
        // A hidden size equal to the whole host: the data would end at the header's host offset
        // 4192768 and so start 1536 bytes before host offset 0.
        HeaderFields hidden = Fields (HiddenKey, 0, HostSize, true);
        hidden.Version = 3;
        hidden.MinProgramVersion = 0x0500;
        host.WriteHeader (-1536, hidden, 512, HiddenPassword, Pkcs5HmacStribog(), GOST(), Random.Bytes (64));
        // The outer header's bytes, to show that no wrapped write reached them.
        const Bytes outerHeader = host.Read (0, 512);

        Volume volume;
        Open (volume, HiddenPassword);
        ASSERT_EQ (LayoutClassName<VolumeLayoutV1Hidden>(), LayoutName (volume));
        // 4192768 − 4194304 taken as uint64 is 2^64 − 1536.
        EXPECT_EQ (uint64 (0) - 1536, volume.GetDataOffset());

        // Data offset 1536 plus 2^64 − 1536 would wrap to host offset 0, the outer header, so both
        // the write and the read below are refused.
        EXPECT_THROW_AT (WriteVolume (volume, 1536, Random.Bytes (512)), ParameterIncorrect, "Varnholde::Volume::WriteSectors");
        EXPECT_THROW_AT (ReadVolume (volume, 1536, 512), ParameterIncorrect, "Varnholde::Volume::ReadSectors");
        EXPECT_EQ (ToHex (outerHeader), ToHex (host.Read (0, 512)));
    }

    // Sector I/O on a volume that is not open is an error, not a crash.
    TEST_F (VolumeTest, AClosedVolumeRefusesSectorIo)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        Volume volume;
        Open (volume, OuterPassword);
        // Opened and then closed, so the checks cover a closed volume, and "never" below covers
        // one not opened at all.
        volume.Close();

        Bytes data (512);
        EXPECT_THROW_AT (ReadVolume (volume, 0, 512), NotInitialized, "Varnholde::Volume::ReadSectors");
        EXPECT_THROW_AT (WriteVolume (volume, 0, data), NotInitialized, "Varnholde::Volume::WriteSectors");
        // Header re-encryption also reports NotInitialized, here with a null kdf and the same zero
        // buffer given as salt and key.
        EXPECT_THROW_AT (volume.ReEncryptHeader (false, ConstBufferPtr (data.data(), 64), ConstBufferPtr (data.data(), 64), SharedPtr<Pkcs5Kdf>()),
            NotInitialized, "Varnholde::Volume::ReEncryptHeader");
        EXPECT_THROW_AT (volume.GetPath(), NotInitialized, "Varnholde::Volume::GetPath");

        Volume never;
        EXPECT_THROW_AT (ReadVolume (never, 0, 512), NotInitialized, "Varnholde::Volume::ReadSectors");
        EXPECT_THROW_AT (never.GetEncryptionMode(), NotInitialized, "Varnholde::Volume::GetEncryptionMode");
    }

    // The first-generation hidden header lies behind its data and is
    // protected with it.
    TEST_F (VolumeTest, AFirstGenerationHiddenHeaderIsProtectedToo)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV1 (host, true);

        // The outer first-generation data starts at host offset 512, so a host offset becomes a
        // data-area offset by subtracting it.
        const uint64 dataOffset = 512;
        // 4194304 − 1536 − 512 = 4192256, the data-area offset of the hidden header at host
        // 4192768.
        const uint64 headerStart = HostSize - 1536 - dataOffset;

        Volume volume;
        Open (volume, OuterPassword, VolumeProtection::HiddenVolumeReadOnly, HiddenPassword);
        // Data-area 3143168 is host 3143680, the sector just before the hidden data at 3144192.
        WriteVolume (volume, V1HiddenStart - dataOffset - 512, Random.Bytes (512));
        // The sector right after the 512-byte hidden header lies outside the range.
        WriteVolume (volume, headerStart + 512, Random.Bytes (512));
        EXPECT_THROW_AT (WriteVolume (volume, headerStart, Random.Bytes (512)), VolumeProtected, "Varnholde::Volume::CheckProtectedRange");
    }

    TEST_F (VolumeTest, WritesStayInsideTheDataArea)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        Volume volume;
        Open (volume, OuterPassword);

        // The last sector, ending exactly at V2OuterSize, is accepted and sets the top offset to
        // 3932160.
        WriteVolume (volume, V2OuterSize - 512, Random.Bytes (512));
        EXPECT_EQ (V2OuterSize, volume.GetTopWriteOffset());

        // Both primary header areas, to show that no refused write landed there.
        const Bytes headers = host.Read (0, 131072);
        const uint64 max = std::numeric_limits<uint64>::max();
        // Each row breaks one rule: past or across the end, an offset or length not a multiple of
        // 512, an end that wraps (max − 511 + 1024 = 512 modulo 2^64), or an end far beyond.
        const struct { const char* Case; uint64 Offset; size_t Length; } refused[] = {
            { "one sector past the end", V2OuterSize, 512 },
            { "across the end", V2OuterSize - 512, 1024 },
            { "misaligned offset", 100, 512 },
            { "misaligned length", 0, 100 },
            // Offset plus length wraps around to a small number.
            { "wrapping round", max - 511, 1024 },
            { "far beyond", max - 1023, 512 },
        };

        for (const auto& row : refused)
        {
            SCOPED_TRACE (row.Case);
            EXPECT_THROW_AT (WriteVolume (volume, row.Offset, Random.Bytes (row.Length)), ParameterIncorrect, "Varnholde::Volume::WriteSectors");
        }

        EXPECT_EQ (ToHex (headers), ToHex (host.Read (0, 131072)));
        // Only the one accepted 512-byte write is counted, and the top offset is unchanged.
        EXPECT_EQ (512u, volume.GetTotalDataWritten());
        EXPECT_EQ (V2OuterSize, volume.GetTopWriteOffset());
    }

    TEST_F (VolumeTest, ReadsAreUnboundedButNeverWrap)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        Volume volume;
        Open (volume, OuterPassword);

        // Past the data area, into the backup header area, is still a read.
        ReadVolume (volume, V2OuterSize, 65536);
        // The read at V2OuterSize covers host 4063232 to 4128768, the outer backup header area,
        // and counts in full.
        EXPECT_EQ (65536u, volume.GetTotalDataRead());

        // 131072 + 3932160 + 131072 = 4194304 is the host's end, so nothing is left there; a read
        // straddling the end fails the same way.
        EXPECT_THROW_AT (ReadVolume (volume, V2OuterSize + 131072, 512), MissingVolumeData, "Varnholde::Volume::ReadSectors");
        EXPECT_THROW_AT (ReadVolume (volume, V2OuterSize + 131072 - 512, 1024), MissingVolumeData, "Varnholde::Volume::ReadSectors");
        EXPECT_THROW_AT (ReadVolume (volume, 1, 512), ParameterIncorrect, "Varnholde::Volume::ReadSectors");
        EXPECT_THROW_AT (ReadVolume (volume, 0, 511), ParameterIncorrect, "Varnholde::Volume::ReadSectors");

        // A data-area offset whose host offset would wrap round to the
        // header area.
        const uint64 max = std::numeric_limits<uint64>::max();
        // max − 131072 + 1 plus V2OuterStart wraps to host offset 0.
        EXPECT_THROW_AT (ReadVolume (volume, max - V2OuterStart + 1, 512), ParameterIncorrect, "Varnholde::Volume::ReadSectors");
        // Here the offset plus the length wraps by itself.
        EXPECT_THROW_AT (ReadVolume (volume, max - 511, 1024), ParameterIncorrect, "Varnholde::Volume::ReadSectors");

        // The refused reads leave the count at the one successful read.
        EXPECT_EQ (65536u, volume.GetTotalDataRead());
    }

    TEST_F (VolumeTest, CountersAndTheCallersBuffer)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        Volume volume;
        Open (volume, OuterPassword);

        const Bytes data = Random.Bytes (4096);
        const Bytes copy = data;
        WriteVolume (volume, 8192, data);
        // The const write leaves the caller's plaintext untouched.
        EXPECT_EQ (ToHex (copy), ToHex (data));
        // 8192 + 4096 = 12288.
        EXPECT_EQ (8192u + 4096, volume.GetTopWriteOffset());

        // Lower writes leave the top where it was.
        WriteVolume (volume, 0, Random.Bytes (512));
        EXPECT_EQ (8192u + 4096, volume.GetTopWriteOffset());
        EXPECT_EQ (4608u, volume.GetTotalDataWritten());

        EXPECT_EQ (ToHex (data), ToHex (ReadVolume (volume, 8192, 4096)));
        EXPECT_EQ (4096u, volume.GetTotalDataRead());
    }

    // The caller's buffer ends as the ciphertext the host holds, and only
    // a write that passed its checks touches it.
    TEST_F (VolumeTest, AWriteInPlaceLeavesTheCallersBufferAsTheHostHoldsIt)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        Volume volume;
        Open (volume, OuterPassword);

        const Bytes plaintext = Random.Bytes (4096);
        Bytes buffer = plaintext;
        // With InPlace, WriteSectors encrypts the caller's buffer itself rather than a copy.
        volume.WriteSectors (BufferPtr (buffer.data(), buffer.size()), 8192, Volume::InPlace());
        // The buffer now equals the host bytes at 131072 + 8192 = 139264.
        EXPECT_EQ (ToHex (host.Read (V2OuterStart + 8192, 4096)), ToHex (buffer));
        EXPECT_NE (ToHex (plaintext), ToHex (buffer));
        EXPECT_EQ (ToHex (plaintext), ToHex (ReadVolume (volume, 8192, 4096)));
        EXPECT_EQ (4096u, volume.GetTotalDataWritten());

        Bytes refused = plaintext;
        // V2OuterSize is one sector past the end; the refused write must leave the buffer as
        // plaintext.
        EXPECT_THROW_AT (volume.WriteSectors (BufferPtr (refused.data(), refused.size()), V2OuterSize, Volume::InPlace()),
            ParameterIncorrect, "Varnholde::Volume::WriteSectors");
        EXPECT_EQ (ToHex (plaintext), ToHex (refused));
    }

    TEST_F (VolumeTest, AReadOnlyVolumeRefusesWrites)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        Volume volume;
        // ReadOnly protection opens normally but refuses every change below.
        Open (volume, OuterPassword, VolumeProtection::ReadOnly);

        EXPECT_THROW_AT (WriteVolume (volume, 0, Random.Bytes (512)), VolumeReadOnly, "Varnholde::Volume::WriteSectors");
        const Bytes salt = Random.Bytes (64), key = Random.Bytes (64);
        EXPECT_THROW_AT (volume.ReEncryptHeader (false, ConstBufferPtr (salt.data(), 64), ConstBufferPtr (key.data(), 64), SharedPtr<Pkcs5Kdf>()),
            VolumeReadOnly, "Varnholde::Volume::ReEncryptHeader");
        // Bounds come first.
        EXPECT_THROW_AT (WriteVolume (volume, V2OuterSize, Random.Bytes (512)), ParameterIncorrect, "Varnholde::Volume::WriteSectors");
        // Neither refused write is counted.
        EXPECT_EQ (0u, volume.GetTotalDataWritten());
    }

    TEST_F (VolumeTest, ANewPasswordReachesTheHeaderAndItsBackup)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        const Bytes data = Random.Bytes (4096);
        // Data under the outer key at the start of the data area, to read back after the headers
        // change.
        host.WriteData (V2OuterStart, data, GOST(), OuterKey);

        {
            Volume volume;
            Open (volume, OuterPassword);
            const SharedPtr<Pkcs5Kdf> kdf (new Pkcs5HmacGostHash());
            // Re-encrypts the primary header and then the backup, each with its own salt and a key
            // derived from it for the new password under another kdf.
            for (bool backup : { false, true })
            {
                const Bytes salt = Random.Bytes (64);
                const Bytes key = HeaderImage::HeaderKey (*kdf, "new password", salt);
                volume.ReEncryptHeader (backup, ConstBufferPtr (salt.data(), salt.size()), ConstBufferPtr (key.data(), key.size()), kdf);
            }
        }

        for (bool backup : { false, true })
        {
            SCOPED_TRACE (backup ? "backup" : "primary");
            Volume old;
            // The old password no longer opens either copy; the new one does and reads the
            // unchanged data, since the data key stays the same.
            EXPECT_THROW_AT (Open (old, OuterPassword, VolumeProtection::None, std::string(), backup), PasswordIncorrect, "Varnholde::Volume::Open");
            Volume volume;
            Open (volume, "new password", VolumeProtection::None, std::string(), backup);
            // The name comes from the opened header, so it shows that the new kdf was stored.
            EXPECT_EQ (L"HMAC-GOST R 34.11-94", volume.GetHeader()->GetPkcs5Kdf()->GetName());
            EXPECT_EQ (ToHex (data), ToHex (ReadVolume (volume, 0, data.size())));
        }
    }

    TEST_F (VolumeTest, AFirstGenerationHeaderIsRewrittenInItsOwnSize)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV1 (host, false);
        // The 64 KiB after the 512-byte header, to show that the rewrite stays within 512 bytes.
        const Bytes after = host.Read (512, 65536);

        Volume volume;
        Open (volume, OuterPassword);
        const Bytes salt = Random.Bytes (64);
        const Bytes key = HeaderImage::HeaderKey (Pkcs5HmacStribog(), "new password", salt);
        const SharedPtr<Pkcs5Kdf> kdf (new Pkcs5HmacStribog());
        // A first-generation normal layout has no backup header offset, so the backup rewrite
        // fails with NotApplicable.
        EXPECT_THROW_AT (volume.ReEncryptHeader (true, ConstBufferPtr (salt.data(), 64), ConstBufferPtr (key.data(), 64), kdf),
            NotApplicable, "Varnholde::VolumeLayoutV1Normal::GetBackupHeaderOffset");
        volume.ReEncryptHeader (false, ConstBufferPtr (salt.data(), 64), ConstBufferPtr (key.data(), 64), kdf);
        EXPECT_EQ (ToHex (after), ToHex (host.Read (512, 65536)));
        volume.Close();

        Volume reopened;
        Open (reopened, "new password");
        EXPECT_EQ (LayoutClassName<VolumeLayoutV1Normal>(), LayoutName (reopened));
        // The rewritten header keeps the 0x0500 that BuildV1 wrote, so it still opens as first
        // generation.
        EXPECT_EQ (0x0500, reopened.GetHeader()->GetMinRequiredProgramVersion());
    }

    TEST_F (VolumeTest, TimestampsOfTheHostAreKeptWhenAsked)
    {
        VolumeHost host (HostPath, HostSize);
        BuildV2 (host, false);
        // Access and modification times both set to 1000000000 seconds.
        const struct timespec old[2] = { { 1000000000, 0 }, { 1000000000, 0 } };

        for (bool preserve : { true, false })
        {
            // Reset before each pass, since the pass that does not preserve must see the write
            // move the time.
            ASSERT_EQ (0, utimensat (AT_FDCWD, HostPath.c_str(), old, 0));
            {
                // The inner scope destroys the volume before stat, so the times are read after it
                // is gone.
                Volume volume;
                volume.Open (VolumePath (FilesystemPath (HostPath)), preserve, PasswordOf (OuterPassword), SharedPtr<KeyfileList>());
                WriteVolume (volume, 0, Random.Bytes (512));
            }
            struct stat status;
            ASSERT_EQ (0, stat (HostPath.c_str(), &status));
            // Only the modification seconds are checked: kept when preserving, changed by the
            // write otherwise.
            EXPECT_EQ (preserve, status.st_mtim.tv_sec == 1000000000) << (preserve ? "preserved" : "not preserved");
        }
    }
}
