/*
 * Checks how a VolumeInfo record is written to and read from a memory stream, how records from
 * older programs and malformed ones are handled, how records sort by mount serial, and how a
 * record is filled from an open volume. Expected bytes come from Wire, which builds the
 * serialiser's format by hand, and from RecordOf, which lays out every key in the order the reader
 * wants and drops the keys that programs at or below 0x5FF or 0x61F did not write. Serialized and
 * Read move a record through a MemoryStream in each direction. ExpectSameFields compares every
 * field except ProgramVersion, which each test checks on its own against the version on the wire.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/Volume.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    namespace
    {
        // The serialiser's wire format written out by hand: every value
        // after an 8-byte big-endian width, strings and wide strings after
        // their byte count, each named value after its name.
        class Wire
        {
        public:
            // Each value is preceded by its width as an 8-byte number, so a 4-byte value takes 12
            // bytes in all.
            Wire& Width (uint64_t width) { return Number (width, 8); }
            // Writes the low width bytes of value, most significant first: Number (0x1300, 4)
            // gives 00 00 13 00. Any bytes above width are dropped.
            Wire& Number (uint64_t value, size_t width)
            {
                for (size_t i = 0; i < width; ++i)
                    Bytes.push_back (static_cast<uint8_t> (value >> (8 * (width - 1 - i))));
                return *this;
            }
            Wire& String (const std::string& text)
            {
                // A string is a width item of 8, then its byte count including the terminating
                // zero: "VolumeInfo" has 10 characters and a count of 11.
                Width (8).Number (text.size() + 1, 8);
                Bytes.insert (Bytes.end(), text.begin(), text.end());
                Bytes.push_back (0);
                return *this;
            }
            // A named value is its name as a string, then its width and the value itself; a bool
            // is width 1 followed by a single byte of 0 or 1.
            Wire& UInt32 (const std::string& name, uint32_t value) { String (name); return Width (4).Number (value, 4); }
            Wire& UInt64 (const std::string& name, uint64_t value) { String (name); return Width (8).Number (value, 8); }
            Wire& Bool (const std::string& name, bool value) { String (name); Width (1); Bytes.push_back (value ? 1 : 0); return *this; }
            Wire& WString (const std::string& name, const std::wstring& text)
            {
                String (name);
                // The count is in bytes, four per character plus a four-byte terminator, so an
                // empty text has a count of 4.
                Width (8).Number (4 * (text.size() + 1), 8);
                // Unlike numbers, each character goes out least significant byte first; looping
                // over text + L'\0' also emits the terminating unit.
                for (wchar_t character : text + L'\0')
                    for (int i = 0; i < 4; ++i)
                        Bytes.push_back (static_cast<uint8_t> (static_cast<uint32_t> (character) >> (8 * i)));
                return *this;
            }

            // The record built so far, filled by chained calls and read by the tests once the
            // chain is done.
            std::vector<uint8_t> Bytes;
        };

        // Runs the class's own writer into a fresh memory stream and returns every byte it wrote.
        std::vector<uint8_t> Serialized (const VolumeInfo& info)
        {
            SharedPtr<Stream> stream (new MemoryStream);
            info.Serialize (stream);
            // The MemoryStream converts to a view of its contents, which is then copied into the
            // returned vector.
            const ConstBufferPtr bytes = dynamic_cast<MemoryStream&> (*stream);
            return std::vector<uint8_t> (bytes.GetData(), bytes.GetData() + bytes.Size());
        }

        SharedPtr<VolumeInfo> Read (const std::vector<uint8_t>& bytes)
        {
            SharedPtr<Stream> stream (new MemoryStream (ConstBufferPtr (bytes.data(), bytes.size())));
            // The bytes must begin with the SerializableName and VolumeInfo strings, as both
            // Serialized and RecordOf produce them.
            return Serializable::DeserializeNew<VolumeInfo> (stream);
        }

        // Every field gets a distinct nonzero value, so a field that is skipped, swapped or left
        // at its default shows up in a comparison. The ProgramVersion of 0x0500 lets tests tell
        // the stored field apart from the 0x1300 that goes on the wire.
        VolumeInfo FullRecord ()
        {
            VolumeInfo info;
            info.AuxMountPoint = std::wstring (L"/tmp/.varnholde_aux_mnt3");
            info.EncryptionAlgorithmBlockSize = 16;
            info.EncryptionAlgorithmKeySize = 32;
            info.EncryptionAlgorithmMinBlockSize = 8;
            info.EncryptionAlgorithmName = L"Gost Grasshopper";
            info.EncryptionModeName = L"XTS";
            info.HeaderCreationTime = 0x0102030405060708ull;
            info.HiddenVolumeProtectionTriggered = true;
            info.LoopDevice = std::wstring (L"/dev/loop7");
            info.MinRequiredProgramVersion = 0x1300;
            // Characters outside ASCII check that wide text survives the four-byte encoding.
            info.MountPoint = std::wstring (L"/media/\u00e9l\u00e8ve");
            info.Path = VolumePath (L"/home/user/volume.img");
            info.Pkcs5IterationCount = 1000;
            info.Pkcs5PrfName = L"HMAC-Whirlpool";
            info.ProgramVersion = 0x0500;   // never written
            info.Protection = VolumeProtection::HiddenVolumeReadOnly;
            info.SerialInstanceNumber = 1700000000123456ull;
            // A size with bytes above bit 32 checks that all 8 bytes of a UInt64 value are kept.
            info.Size = 0x7fff00000000ull;
            info.SlotNumber = 64;
            info.SystemEncryption = true;
            info.TopWriteOffset = 0x123456789ull;
            info.TotalDataRead = 0xaaaaaaaaaaull;
            info.TotalDataWritten = 0xbbbbbbbbull;
            info.Type = VolumeType::Hidden;
            info.VirtualDevice = std::wstring (L"/dev/mapper/varnholde3");
            info.VolumeCreationTime = 0x1112131415161718ull;
            return info;
        }

        // The record as a program of the given version wrote it.
        Wire RecordOf (uint32_t programVersion, const VolumeInfo& info)
        {
            Wire wire;
            // Every record opens with the SerializableName key and the class name as two plain
            // strings, before any named value.
            wire.String ("SerializableName").String ("VolumeInfo");
            wire.UInt32 ("ProgramVersion", programVersion)
                .WString ("AuxMountPoint", info.AuxMountPoint)
                .UInt32 ("EncryptionAlgorithmBlockSize", info.EncryptionAlgorithmBlockSize)
                .UInt32 ("EncryptionAlgorithmKeySize", info.EncryptionAlgorithmKeySize)
                .UInt32 ("EncryptionAlgorithmMinBlockSize", info.EncryptionAlgorithmMinBlockSize)
                .WString ("EncryptionAlgorithmName", info.EncryptionAlgorithmName)
                .WString ("EncryptionModeName", info.EncryptionModeName)
                .UInt64 ("HeaderCreationTime", info.HeaderCreationTime)
                .Bool ("HiddenVolumeProtectionTriggered", info.HiddenVolumeProtectionTriggered)
                .WString ("LoopDevice", info.LoopDevice);
            // A key added by a later program appears only above its gate: 0x0600 and up carry
            // MinRequiredProgramVersion and TopWriteOffset, and 0x0620 and up also carry
            // SystemEncryption. After ProgramVersion the keys run in alphabetical order, and the
            // reader refuses any other order.
            if (programVersion > 0x5FF)
                wire.UInt32 ("MinRequiredProgramVersion", info.MinRequiredProgramVersion);
            wire.WString ("MountPoint", info.MountPoint)
                .WString ("Path", info.Path)
                .UInt32 ("Pkcs5IterationCount", info.Pkcs5IterationCount)
                .WString ("Pkcs5PrfName", info.Pkcs5PrfName)
                .UInt32 ("Protection", info.Protection)
                .UInt64 ("SerialInstanceNumber", info.SerialInstanceNumber)
                .UInt64 ("Size", info.Size)
                .UInt32 ("SlotNumber", info.SlotNumber);
            if (programVersion > 0x61F)
                wire.Bool ("SystemEncryption", info.SystemEncryption);
            // TopWriteOffset shares MinRequiredProgramVersion's gate but sits later in the order,
            // after SystemEncryption.
            if (programVersion > 0x5FF)
                wire.UInt64 ("TopWriteOffset", info.TopWriteOffset);
            wire.UInt64 ("TotalDataRead", info.TotalDataRead)
                .UInt64 ("TotalDataWritten", info.TotalDataWritten)
                .UInt32 ("Type", info.Type)
                .WString ("VirtualDevice", info.VirtualDevice)
                .UInt64 ("VolumeCreationTime", info.VolumeCreationTime);
            return wire;
        }

        // Overwrites the first copy of one item in a record with another of the same length.
        void ReplaceItem (std::vector<uint8_t>& record, const Wire& item, const Wire& replacement)
        {
            // The lengths must match because every length prefix in the record is left as it was.
            // A failing ASSERT here returns only from this helper, and gtest still marks the test
            // failed.
            ASSERT_EQ (item.Bytes.size(), replacement.Bytes.size());
            // Searching for the whole name-and-value item, not just the value, keeps the match on
            // the intended key even when another field holds the same number.
            auto at = std::search (record.begin(), record.end(), item.Bytes.begin(), item.Bytes.end());
            ASSERT_NE (record.end(), at);
            std::copy (replacement.Bytes.begin(), replacement.Bytes.end(), at);
        }

        // Text-like fields are converted to std::wstring so they compare and print as plain
        // strings.
        void ExpectSameFields (const VolumeInfo& expected, const VolumeInfo& actual)
        {
            EXPECT_EQ (std::wstring (expected.AuxMountPoint), std::wstring (actual.AuxMountPoint));
            EXPECT_EQ (expected.EncryptionAlgorithmBlockSize, actual.EncryptionAlgorithmBlockSize);
            EXPECT_EQ (expected.EncryptionAlgorithmKeySize, actual.EncryptionAlgorithmKeySize);
            EXPECT_EQ (expected.EncryptionAlgorithmMinBlockSize, actual.EncryptionAlgorithmMinBlockSize);
            EXPECT_EQ (expected.EncryptionAlgorithmName, actual.EncryptionAlgorithmName);
            EXPECT_EQ (expected.EncryptionModeName, actual.EncryptionModeName);
            EXPECT_EQ (expected.HeaderCreationTime, actual.HeaderCreationTime);
            EXPECT_EQ (expected.HiddenVolumeProtectionTriggered, actual.HiddenVolumeProtectionTriggered);
            EXPECT_EQ (std::wstring (expected.LoopDevice), std::wstring (actual.LoopDevice));
            EXPECT_EQ (expected.MinRequiredProgramVersion, actual.MinRequiredProgramVersion);
            EXPECT_EQ (std::wstring (expected.MountPoint), std::wstring (actual.MountPoint));
            EXPECT_EQ (std::wstring (expected.Path), std::wstring (actual.Path));
            EXPECT_EQ (expected.Pkcs5IterationCount, actual.Pkcs5IterationCount);
            EXPECT_EQ (expected.Pkcs5PrfName, actual.Pkcs5PrfName);
            EXPECT_EQ (expected.Protection, actual.Protection);
            EXPECT_EQ (expected.SerialInstanceNumber, actual.SerialInstanceNumber);
            EXPECT_EQ (expected.Size, actual.Size);
            EXPECT_EQ (expected.SlotNumber, actual.SlotNumber);
            EXPECT_EQ (expected.SystemEncryption, actual.SystemEncryption);
            EXPECT_EQ (expected.TopWriteOffset, actual.TopWriteOffset);
            EXPECT_EQ (expected.TotalDataRead, actual.TotalDataRead);
            EXPECT_EQ (expected.TotalDataWritten, actual.TotalDataWritten);
            EXPECT_EQ (expected.Type, actual.Type);
            EXPECT_EQ (std::wstring (expected.VirtualDevice), std::wstring (actual.VirtualDevice));
            EXPECT_EQ (expected.VolumeCreationTime, actual.VolumeCreationTime);
        }
    }

    TEST (VolumeInfoTest, BeginsAsTheStoredExampleDoes)
    {
        // The first four items written by hand: each string's count includes its terminator, so
        // "SerializableName" (16 characters) gets 0x11, and the ProgramVersion value 0x1300
        // follows a width of 4.
        const std::string text = std::string ()
            + std::string ("\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0\x11", 16) + "SerializableName" + std::string (1, '\0')
            + std::string ("\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0\x0b", 16) + "VolumeInfo" + std::string (1, '\0')
            + std::string ("\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0\x0f", 16) + "ProgramVersion" + std::string (1, '\0')
            + std::string ("\0\0\0\0\0\0\0\x04\0\0\x13\0", 12);
        // Each of the three strings takes 16 bytes of prefix plus its text plus one zero, giving
        // 33 + 27 + 31, and the width and value add 12, for 103.
        ASSERT_EQ (103u, text.size());

        // A default record is enough here, because the version on the wire is not taken from the
        // record's ProgramVersion field.
        const std::vector<uint8_t> bytes = Serialized (VolumeInfo());
        ASSERT_GE (bytes.size(), text.size());
        EXPECT_EQ (ToHex (std::vector<uint8_t> (text.begin(), text.end())), ToHex (std::vector<uint8_t> (bytes.begin(), bytes.begin() + 103)));
    }

    // All 26 keys, byte for byte, the program version always this
    // program's; empty texts as a count of 4 and one zero unit.
    TEST (VolumeInfoTest, EveryFieldByteForByte)
    {
        const VolumeInfo full = FullRecord();
        // FullRecord's ProgramVersion of 0x0500 still comes out as 0x1300.
        EXPECT_EQ (ToHex (RecordOf (0x1300, full).Bytes), ToHex (Serialized (full)));

        const VolumeInfo empty;
        // Default values take the same item layout as set ones, with every key present.
        EXPECT_EQ (ToHex (RecordOf (0x1300, empty).Bytes), ToHex (Serialized (empty)));
    }

    TEST (VolumeInfoTest, EveryFieldRoundTrips)
    {
        const VolumeInfo full = FullRecord();
        const SharedPtr<VolumeInfo> read = Read (Serialized (full));
        // The record read back reports the version found on the wire, not the 0x0500 held by the
        // record that was written.
        EXPECT_EQ (0x1300u, read->ProgramVersion);
        ExpectSameFields (full, *read);
    }

    // Records of older programs lack the keys that came later; what they
    // lack keeps its value, and the record is written anew in full.
    TEST (VolumeInfoTest, RecordsOfOlderProgramsAreRead)
    {
        const VolumeInfo full = FullRecord();

        // Each pair of rows sits on either side of a gate in RecordOf: 0x05FF and 0x0600 around
        // the first, 0x061F and 0x0620 around the second.
        const struct { uint32_t Version; bool MinVersionAndTop; bool SystemEncryption; } rows[] = {
            { 0x0400, false, false },
            { 0x05FF, false, false },
            { 0x0600, true, false },
            { 0x061F, true, false },
            { 0x0620, true, true },
            { 0x1300, true, true },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Version);
            // The reader has to choose which keys to expect from the ProgramVersion it has just
            // read.
            const SharedPtr<VolumeInfo> read = Read (RecordOf (row.Version, full).Bytes);
            EXPECT_EQ (row.Version, read->ProgramVersion);

            VolumeInfo expected = FullRecord();
            // Keys missing from the older record stay at the defaults of the newly made object,
            // which are zero and false here.
            if (!row.MinVersionAndTop)
                expected.MinRequiredProgramVersion = expected.TopWriteOffset = 0;
            if (!row.SystemEncryption)
                expected.SystemEncryption = false;
            ExpectSameFields (expected, *read);

            // Writing the record back always gives the full 0x1300 layout, whatever version it
            // came from, with the missing fields at their defaults.
            EXPECT_EQ (ToHex (RecordOf (0x1300, expected).Bytes), ToHex (Serialized (*read)));
        }
    }

    TEST (VolumeInfoTest, MalformedRecordsAreRefused)
    {
        const VolumeInfo full = FullRecord();

        // A 0x600 record without the keys of 0x600, a 0x620 one without
        // "SystemEncryption".
        std::vector<uint8_t> older = RecordOf (0x05FF, full).Bytes;
        // Only the version changes, so the reader expects MinRequiredProgramVersion after
        // LoopDevice but finds MountPoint. Both versions are 4-byte values, so the record keeps
        // its length.
        ReplaceItem (older, Wire().UInt32 ("ProgramVersion", 0x05FF), Wire().UInt32 ("ProgramVersion", 0x0600));
        EXPECT_THROW (Read (older), ParameterIncorrect);

        std::vector<uint8_t> before620 = RecordOf (0x0600, full).Bytes;
        // Likewise, a 0x0600 record relabelled 0x0620 has TopWriteOffset where SystemEncryption is
        // due after SlotNumber.
        ReplaceItem (before620, Wire().UInt32 ("ProgramVersion", 0x0600), Wire().UInt32 ("ProgramVersion", 0x0620));
        EXPECT_THROW (Read (before620), ParameterIncorrect);

        // Two keys swapped.
        Wire swapped;
        // ParameterIncorrect rather than InsufficientData shows that the name mismatch is caught
        // before the end of this short record is reached.
        swapped.String ("SerializableName").String ("VolumeInfo").UInt32 ("ProgramVersion", 0x1300)
            .UInt32 ("EncryptionAlgorithmBlockSize", 16).WString ("AuxMountPoint", L"");
        EXPECT_THROW (Read (swapped.Bytes), ParameterIncorrect);

        // Cut short.
        std::vector<uint8_t> cut = RecordOf (0x1300, full).Bytes;
        // Dropping the last 3 bytes cuts into the 8-byte VolumeCreationTime value. Every key still
        // matches, so the failure is a lack of data.
        cut.resize (cut.size() - 3);
        EXPECT_THROW (Read (cut), InsufficientData);

        // A protection or type that no volume has.
        for (uint32_t value : { 3u, 0xFFFFFFFFu })
        {
            VolumeInfo badProtection = full;
            // A zero Protection makes the item to search for known, whatever number
            // HiddenVolumeReadOnly is written as; it is then overwritten with the out-of-range
            // value.
            badProtection.Protection = static_cast<VolumeProtection::Enum> (0);
            std::vector<uint8_t> bytes = RecordOf (0x1300, badProtection).Bytes;
            ReplaceItem (bytes, Wire().UInt32 ("Protection", 0), Wire().UInt32 ("Protection", value));
            // The expectation names VolumeInfo::Deserialize as the source of the exception, so the
            // range is checked there once the number is read.
            EXPECT_THROW_AT (Read (bytes), ParameterIncorrect, "Varnholde::VolumeInfo::Deserialize");

            VolumeInfo badType = full;
            // The search for a zero Type relies on Unknown being written as 0.
            badType.Type = VolumeType::Unknown;
            bytes = RecordOf (0x1300, badType).Bytes;
            ReplaceItem (bytes, Wire().UInt32 ("Type", 0), Wire().UInt32 ("Type", value));
            EXPECT_THROW_AT (Read (bytes), ParameterIncorrect, "Varnholde::VolumeInfo::Deserialize");
        }
    }

    TEST (VolumeInfoTest, TheMostRecentlyMountedComesFirst)
    {
        VolumeInfoList infos;
        for (uint64_t serial : { 5, 9, 7 })
        {
            infos.push_back (SharedPtr<VolumeInfo> (new VolumeInfo));
            infos.back()->SerialInstanceNumber = serial;
        }
        // IsMountedAfter is true when the first serial is greater, so sorting with it puts serials
        // in descending order: 5, 9, 7 becomes 9, 7, 5.
        infos.sort (VolumeInfo::IsMountedAfter);
        std::vector<uint64_t> order;
        for (const SharedPtr<VolumeInfo>& info : infos)
            order.push_back (info->SerialInstanceNumber);
        EXPECT_EQ (std::vector<uint64_t> ({ 9, 7, 5 }), order);

        // Equal serials: neither is after the other, and a stable sort keeps them.
        std::vector<SharedPtr<VolumeInfo> > same;
        for (uint32_t slot : { 1u, 2u, 3u })
        {
            same.push_back (SharedPtr<VolumeInfo> (new VolumeInfo));
            same.back()->SerialInstanceNumber = 4;
            same.back()->SlotNumber = slot;
        }
        // Slot numbers play no part, so equal serials give false in both directions, as a strict
        // ordering requires.
        EXPECT_FALSE (VolumeInfo::IsMountedAfter (same[0], same[1]));
        EXPECT_FALSE (VolumeInfo::IsMountedAfter (same[1], same[0]));
        // Since no pair is ordered, stable_sort must leave slots 1, 2 and 3 where they were.
        std::stable_sort (same.begin(), same.end(), VolumeInfo::IsMountedAfter);
        EXPECT_EQ (1u, same[0]->SlotNumber);
        EXPECT_EQ (3u, same[2]->SlotNumber);

        // Unsigned: a serial above 2^63 is later still.
        SharedPtr<VolumeInfo> late (new VolumeInfo);
        late->SerialInstanceNumber = 0x8000000000000000ull;
        // Compared as signed, 0x8000000000000000 would be negative and would sort before 4.
        EXPECT_TRUE (VolumeInfo::IsMountedAfter (late, same[0]));
    }

    TEST (VolumeInfoTest, FilledFromAnOpenVolume)
    {
        TemporaryDirectory directory;
        const std::string hostPath = directory / "host";
        // The host is 1 MiB, and the header puts a data area of 1048576 - 262144 = 786432 bytes at
        // 131072; that size becomes Size below.
        VolumeHost host (hostPath, 1 << 20);
        HeaderFields fields;
        fields.DataKey = Bytes (64, 0x5a);
        fields.EncryptedAreaStart = 131072;
        fields.VolumeDataSize = fields.EncryptedAreaLength = (1 << 20) - 262144;
        fields.MinProgramVersion = 0x0700;
        fields.VolumeCreationTime = 111;
        fields.HeaderCreationTime = 222;
        host.WriteHeader (0, fields, 65536, "password", Pkcs5HmacWhirlpool(), GRASSHOPPER(), Bytes (64, 1));

        Volume volume;
        volume.Open (VolumePath (FilesystemPath (hostPath)), false, PasswordOf ("password"), SharedPtr<KeyfileList>());
        Bytes sector (1024);
        // One read of 1024 bytes at 0 and one write of 512 bytes at 4096 give TotalDataRead 1024,
        // TotalDataWritten 512 and TopWriteOffset 4096 + 512 = 4608.
        volume.ReadSectors (BufferPtr (sector.data(), sector.size()), 0);
        volume.WriteSectors (ConstBufferPtr (sector.data(), 512), 4096);

        // Starting from FullRecord shows which fields SetFromVolume leaves alone: the mount point,
        // aux mount point, loop and virtual devices, serial, slot and ProgramVersion keep their
        // FullRecord values.
        VolumeInfo info = FullRecord();
        info.SetFromVolume (volume);

        VolumeInfo expected = FullRecord();
        expected.EncryptionAlgorithmBlockSize = 16;
        expected.EncryptionAlgorithmKeySize = 32;
        // The minimum block size comes from the volume's algorithm, 16, and replaces FullRecord's
        // 8.
        expected.EncryptionAlgorithmMinBlockSize = 16;
        expected.EncryptionAlgorithmName = L"Gost Grasshopper";
        expected.EncryptionModeName = L"XTS";
        expected.HeaderCreationTime = 222;
        expected.VolumeCreationTime = 111;
        expected.HiddenVolumeProtectionTriggered = false;
        expected.MinRequiredProgramVersion = 0x0700;
        expected.Path = VolumePath (FilesystemPath (hostPath));
        expected.Pkcs5IterationCount = 1000;
        expected.Pkcs5PrfName = L"HMAC-Whirlpool";
        expected.Protection = VolumeProtection::None;
        expected.Size = (1 << 20) - 262144;
        expected.SystemEncryption = false;
        expected.Type = VolumeType::Normal;
        expected.TopWriteOffset = 4608;
        expected.TotalDataRead = 1024;
        expected.TotalDataWritten = 512;
        ExpectSameFields (expected, info);
        EXPECT_EQ (0x0500u, info.ProgramVersion);

        // A Volume that was never opened is refused with NotInitialized, raised from SetFromVolume
        // itself.
        EXPECT_THROW_AT (VolumeInfo().SetFromVolume (Volume()), NotInitialized, "Varnholde::VolumeInfo::SetFromVolume");
    }
}
