/*
 * Tests opening volumes on loop block devices: a volume on a whole device, partitions of a drive
 * carrying the mark or an encrypted-system header, system-scope errors, and 4096-byte sectors. The
 * fixture seeds its random source with a fixed value, so keys, salts and data repeat from run to
 * run. It also provides helpers that make a keyfile, open a volume in a chosen scope, and write a
 * system drive header. Each test writes headers and ciphertext with VolumeHost, opens the result
 * through Volume, and compares bytes as hex or checks the type and source position of the
 * exception.
 */
#include <functional>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/ProcessStartup.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/Volume.h"
#include "volume/VolumeExceptions.h"

// Volumes on real block devices: loop devices with 512- and 4096-byte
// sectors, partitioned where a drive is needed.
namespace Varnholde
{
    namespace
    {
        const std::string Password = "device password";
        // A 16 MiB drive; the shift is done in int and fits.
        const uint64_t DriveSize = 16 << 20;
        // The partition: 1 MiB into the drive, 4 MiB long.
        const uint64_t PartitionStart = 1 << 20;
        const uint64_t PartitionSize = 4 << 20;
        // Byte 31744, which is 512-byte sector 62 of the drive. WriteDriveHeader puts the system
        // header here, and the partition test reads the same offset inside the partition to show
        // it stays untouched.
        const uint64_t DriveHeaderOffset = 62 * 512;

        LoopDevice* PartitionedDrive (uint32_t sectorSize)
        {
            // Partition bounds are in device sectors. With 512-byte sectors the partition starts
            // at sector 2048 and spans 8192 sectors; with 4096-byte sectors it starts at 256 and
            // spans 1024. The caller owns the returned device.
            return new LoopDevice (DriveSize, sectorSize, { { PartitionStart / sectorSize, PartitionSize / sectorSize } });
        }
    }

    class VolumeDeviceTest : public ::testing::Test
    {
    protected:
        // With a fixed seed, the 64-byte DataKey and every later draw are the same on each run.
        VolumeDeviceTest () : Random (0x444556494345)
        {
            InitializeProcess();
            DataKey = Random.Bytes (64);
        }

        SharedPtr<KeyfileList> Keyfiles ()
        {
            // Each test's temporary directory gets its own one-byte keyfile.
            const std::string path = Directory / "keyfile";
            VolumeHost keyfile (path);
            keyfile.Write (0, Bytes { 'k' });
            SharedPtr<KeyfileList> keyfiles (new KeyfileList);
            keyfiles->push_back (SharedPtr<Keyfile> (new Keyfile (FilesystemPath (path))));
            return keyfiles;
        }

        // Only the path, password, keyfiles and scope vary between calls. The other arguments stay
        // fixed, with protection None, no protection password or keyfiles, and the type left
        // Unknown.
        void Open (Volume& volume, const std::string& path, const std::string& password, SharedPtr<KeyfileList> keyfiles = SharedPtr<KeyfileList>(),
            bool systemScope = false)
        {
            volume.Open (VolumePath (FilesystemPath (path)), false, PasswordOf (password), keyfiles, VolumeProtection::None,
                SharedPtr<VolumePassword>(), SharedPtr<KeyfileList>(), false, VolumeType::Unknown, false, systemScope);
        }

        // The header of an encrypted system drive, at its place on the drive.
        void WriteDriveHeader (const std::string& drivePath, uint64_t areaStart, uint64_t areaLength, uint64_t dataSize, uint32_t sectorSize = 512,
            const EncryptionAlgorithm& algorithm = GOST())
        {
            HeaderFields fields;
            fields.DataKey = DataKey;
            fields.EncryptedAreaStart = areaStart;
            fields.EncryptedAreaLength = areaLength;
            fields.VolumeDataSize = dataSize;
            fields.SectorSize = sectorSize;
            fields.Flags = 1;
            VolumeHost drive (drivePath);
            // The key derivation is always Stribog; SystemScopeErrors shows that a Whirlpool
            // header at this place is rejected. Each call draws a fresh salt, and each call
            // overwrites the previous header.
            drive.WriteHeader (static_cast<int64_t> (DriveHeaderOffset), fields, 512, Password, Pkcs5HmacStribog(), algorithm, Random.Bytes (64));
        }

        TemporaryDirectory Directory;
        SeededRandom Random;
        Bytes DataKey;
    };

    TEST_F (VolumeDeviceTest, AVolumeOnAWholeDevice)
    {
        // The data area starts at 131072 and is 8388608 - 262144 = 8126464 bytes long, which
        // leaves 128 KiB before it and after it.
        LoopDevice device (8 << 20);
        VolumeHost host (device.GetPath());
        HeaderFields fields;
        fields.DataKey = DataKey;
        fields.EncryptedAreaStart = 131072;
        fields.VolumeDataSize = fields.EncryptedAreaLength = (8 << 20) - 262144;
        host.WriteHeader (0, fields, 65536, Password, Pkcs5HmacGostHash(), GRASSHOPPER(), Random.Bytes (64));
        const Bytes data = Random.Bytes (8192);
        // The data is written at the start of the area, so volume offset 0 reads it back.
        host.WriteData (131072, data, GRASSHOPPER(), DataKey);

        {
            Volume volume;
            Open (volume, device.GetPath(), Password);
            EXPECT_TRUE (volume.GetPath().IsDevice());
            EXPECT_EQ (8u << 20, volume.GetHostSize());
            Bytes read (data.size());
            volume.ReadSectors (BufferPtr (read.data(), read.size()), 0);
            EXPECT_EQ (ToHex (data), ToHex (read));
        }

        // A whole disk has no drive to look at: plain password errors.
        Volume wrong;
        // On a whole device, a wrong password and wrong keyfiles each give their own plain error,
        // with no mention of mount options.
        EXPECT_THROW_AT (Open (wrong, device.GetPath(), "wrong"), PasswordIncorrect, "Varnholde::Volume::Open");
        Volume withKeyfiles;
        EXPECT_THROW_AT (Open (withKeyfiles, device.GetPath(), Password, Keyfiles()), PasswordKeyfilesIncorrect, "Varnholde::Volume::Open");
    }

    // A partition whose drive carries the system drive's mark in its first
    // sector (at any place in it, its last nine bytes included) may be part
    // of an encrypted system: the error says so, keyfiles or not.
    TEST_F (VolumeDeviceTest, APartitionOfAMarkedDriveHintsAtTheMountOptions)
    {
        for (uint32_t sectorSize : { 512u, 4096u })
        {
            SCOPED_TRACE (std::to_string (sectorSize) + "-byte sectors");
            std::unique_ptr<LoopDevice> drive (PartitionedDrive (sectorSize));
            VolumeHost driveHost (drive->GetPath());
            // Saved so that each row starts from the drive's original first sector, partition
            // table included, with a zeroed second sector.
            const Bytes firstSector = driveHost.Read (0, sectorSize);

            // An offset of -1 writes no mark. With 512-byte sectors, the last-nine-bytes row
            // covers bytes 503 to 511. At sectorSize - 8 the mark's last byte is byte sectorSize,
            // the first byte of sector two, so it is not found.
            const struct { const char* Case; int64_t MarkOffset; bool Found; } rows[] = {
                { "no mark", -1, false },
                { "mark at the start", 0, true },
                { "mark in the last nine bytes", sectorSize - 9, true },
                { "mark in the middle", 300, true },
                { "mark running past the sector", sectorSize - 8, false },
                { "mark in the second sector", sectorSize, false },
            };

            for (const auto& row : rows)
            {
                SCOPED_TRACE (row.Case);
                // Both sectors are restored first, so a mark from an earlier row cannot remain.
                driveHost.Write (0, firstSector);
                driveHost.Write (static_cast<int64_t> (sectorSize), Bytes (sectorSize, 0));
                if (row.MarkOffset >= 0)
                    driveHost.Write (row.MarkOffset, Bytes { 'V', 'a', 'r', 'n', 'h', 'o', 'l', 'd', 'e' });

                for (bool withKeyfiles : { false, true })
                {
                    Volume volume;
                    if (row.Found)
                        EXPECT_THROW_AT (Open (volume, drive->GetPartitionPath (1), Password, withKeyfiles ? Keyfiles() : SharedPtr<KeyfileList>()),
                            PasswordOrMountOptionsIncorrect, "Varnholde::Volume::Open");
                    else if (withKeyfiles)
                        EXPECT_THROW_AT (Open (volume, drive->GetPartitionPath (1), Password, Keyfiles()), PasswordKeyfilesIncorrect, "Varnholde::Volume::Open");
                    else
                        EXPECT_THROW_AT (Open (volume, drive->GetPartitionPath (1), Password), PasswordIncorrect, "Varnholde::Volume::Open");
                    // After each failed open, the volume holds no file.
                    EXPECT_FALSE (volume.GetFile());
                }
            }
        }
    }

    // In system-encryption scope the header is on the drive and the whole
    // partition is the data area. Grasshopper numbers its data units from
    // the start of the drive; GOST 28147-89, whose units do not take the
    // offset, from the start of the partition.
    TEST_F (VolumeDeviceTest, APartitionOfAnEncryptedSystemDrive)
    {
        // Grasshopper rows shift data units by PartitionStart / 512 = 2048 whatever the sector
        // size, because units stay 512 bytes. GOST rows use 0.
        const struct { uint32_t SectorSize; SharedPtr<EncryptionAlgorithm> Algorithm; uint64_t DriveUnitOffset; } rows[] = {
            { 512, SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), PartitionStart / 512 },
            { 4096, SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), PartitionStart / 512 },
            { 512, SharedPtr<EncryptionAlgorithm> (new GOST()), 0 },
            { 4096, SharedPtr<EncryptionAlgorithm> (new GOST()), 0 },
        };

        for (const auto& row : rows)
        {
            const std::wstring name = row.Algorithm->GetName();
            SCOPED_TRACE (std::to_string (row.SectorSize) + "-byte sectors, " + std::string (name.begin(), name.end()));
            const uint32_t sectorSize = row.SectorSize;
            std::unique_ptr<LoopDevice> drive (PartitionedDrive (sectorSize));
            const std::string partitionPath = drive->GetPartitionPath (1);
            // The encrypted area and the data size both cover the whole 16 MiB drive, so
            // encryption is complete and the partition lies inside the area.
            WriteDriveHeader (drive->GetPath(), 0, DriveSize, DriveSize, sectorSize, *row.Algorithm);

            VolumeHost partition (partitionPath);
            const Bytes data = Random.Bytes (16384);
            partition.WriteData (8192, data, *row.Algorithm, DataKey, sectorSize, row.DriveUnitOffset);
            // A snapshot of the partition's bytes at the drive header's offset; the check after
            // ReEncryptHeader compares against it.
            const Bytes headerPlace = partition.Read (static_cast<int64_t> (DriveHeaderOffset), 512);

            Volume volume;
            Open (volume, partitionPath, Password, SharedPtr<KeyfileList>(), true);
            EXPECT_EQ (typeid (VolumeLayoutSystemEncryption).name(), LayoutName (volume));
            EXPECT_TRUE (volume.IsInSystemEncryptionScope());
            EXPECT_EQ (VolumeType::Normal, volume.GetType());
            // An offset of 0 and a size of 4 MiB make the whole partition data. The mode reports a
            // sector offset of 2048 for every row, yet the GOST rows still expect ciphertext
            // computed with 0.
            EXPECT_EQ (0u, volume.GetDataOffset());
            EXPECT_EQ (PartitionSize, volume.GetSize());
            EXPECT_EQ (sectorSize, volume.GetSectorSize());
            EXPECT_EQ (PartitionStart / 512, volume.GetEncryptionMode()->GetSectorOffset());

            Bytes read (data.size());
            volume.ReadSectors (BufferPtr (read.data(), read.size()), 8192);
            EXPECT_EQ (ToHex (data), ToHex (read));

            const Bytes written = Random.Bytes (sectorSize);
            // Offset 65536 is sector 16 at 4096 bytes or sector 128 at 512 bytes; the expected
            // ciphertext uses the same unit offset as the row.
            volume.WriteSectors (ConstBufferPtr (written.data(), written.size()), 65536);
            EXPECT_EQ (ToHex (VolumeHost::Encrypted (written, 65536, *row.Algorithm, DataKey, sectorSize, row.DriveUnitOffset)),
                ToHex (partition.Read (65536, written.size())));

            // Its header lies on the drive: nothing is rewritten into the partition.
            const Bytes salt = Random.Bytes (64), key = Random.Bytes (64);
            EXPECT_THROW_AT (volume.ReEncryptHeader (false, ConstBufferPtr (salt.data(), 64), ConstBufferPtr (key.data(), 64),
                SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog())), NotApplicable, "Varnholde::Volume::ReEncryptHeader");
            EXPECT_EQ (ToHex (headerPlace), ToHex (partition.Read (static_cast<int64_t> (DriveHeaderOffset), 512)));
        }
    }

    TEST_F (VolumeDeviceTest, SystemScopeErrors)
    {
        std::unique_ptr<LoopDevice> drive (PartitionedDrive (512));
        const std::string partitionPath = drive->GetPartitionPath (1);

        // Each row rewrites the header at the same place on the drive, replacing the one before.
        // The exception is kept as type_info because EXPECT_THROW needs a type known at compile
        // time.
        const struct
        {
            const char* Case;
            std::function<void ()> Prepare;
            std::string Password;
            bool WithKeyfiles;
            const std::type_info& Exception;
        } rows[] = {
            { "wrong password", [&] { WriteDriveHeader (drive->GetPath(), 0, DriveSize, DriveSize); }, "wrong", false,
                typeid (PasswordOrKeyboardLayoutIncorrect) },
            { "wrong password with keyfiles", [&] { WriteDriveHeader (drive->GetPath(), 0, DriveSize, DriveSize); }, Password, true,
                typeid (PasswordOrKeyboardLayoutIncorrect) },
            { "encryption not completed", [&] { WriteDriveHeader (drive->GetPath(), 0, DriveSize / 2, DriveSize); }, Password, false,
                typeid (VolumeEncryptionNotCompleted) },
            { "encrypted area after the partition start", [&] { WriteDriveHeader (drive->GetPath(), PartitionStart + 512, DriveSize, DriveSize); },
                Password, false, typeid (PasswordIncorrect) },
            { "encrypted area ending at the partition start", [&] { WriteDriveHeader (drive->GetPath(), 0, PartitionStart, PartitionStart); },
                Password, false, typeid (PasswordIncorrect) },
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.Case);
            row.Prepare();
            Volume volume;
            try
            {
                // An exception not derived from Exception escapes the catch and fails the test.
                Open (volume, partitionPath, row.Password, row.WithKeyfiles ? Keyfiles() : SharedPtr<KeyfileList>(), true);
                ADD_FAILURE() << "nothing thrown";
            }
            catch (const Exception& e)
            {
                // The runtime type must match exactly; a subclass of the expected type fails.
                EXPECT_EQ (row.Exception, typeid (e)) << typeid (e).name();
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::Volume::Open");
            }
            EXPECT_FALSE (volume.GetFile());
        }

        // Only the system's key derivation is tried on a drive header.
        HeaderFields fields;
        fields.DataKey = DataKey;
        fields.EncryptedAreaLength = fields.VolumeDataSize = DriveSize;
        // The same place and cipher as WriteDriveHeader uses, with only the key derivation changed
        // to Whirlpool.
        VolumeHost (drive->GetPath()).WriteHeader (static_cast<int64_t> (DriveHeaderOffset), fields, 512, Password, Pkcs5HmacWhirlpool(), GOST(),
            Random.Bytes (64));
        Volume whirlpool;
        EXPECT_THROW_AT (Open (whirlpool, partitionPath, Password, SharedPtr<KeyfileList>(), true), PasswordOrKeyboardLayoutIncorrect,
            "Varnholde::Volume::Open");

        // A whole disk is no partition.
        Volume disk;
        // Only the type is checked here, not the source position.
        EXPECT_THROW (Open (disk, drive->GetPath(), Password, SharedPtr<KeyfileList>(), true), PartitionDeviceRequired);
        EXPECT_FALSE (disk.GetFile());
    }

    // First-generation hidden volumes need 512-byte sectors: on a device of
    // 4096-byte sectors that layout is not tried, on a file it is.
    TEST_F (VolumeDeviceTest, FourKibibyteSectorsRuleOutTheFirstGenerationHiddenLayout)
    {
        // A 4 MiB device with 4096-byte sectors.
        LoopDevice device (4 << 20, 4096);
        HeaderFields outer;
        outer.DataKey = Random.Bytes (64);
        outer.Version = 3;
        outer.MinProgramVersion = 0x0500;
        HeaderFields hidden;
        hidden.DataKey = DataKey;
        hidden.Version = 3;
        hidden.MinProgramVersion = 0x0500;
        hidden.HiddenVolumeDataSize = 1 << 20;

        const std::string filePath = Directory / "image";
        for (const std::string& path : { device.GetPath(), filePath })
        {
            // The image file is made 4 MiB, the device's size, so that both hosts get headers at
            // the same offsets.
            VolumeHost host (path, path == filePath ? 4 << 20 : 0);
            host.WriteHeader (0, outer, 512, "outer", Pkcs5HmacStribog(), GOST(), Random.Bytes (64));
            host.WriteHeader (-1536, hidden, 512, Password, Pkcs5HmacStribog(), GOST(), Random.Bytes (64));
        }

        Volume onDevice;
        // On the device the hidden layout is not tried, so the correct hidden password is reported
        // as wrong.
        EXPECT_THROW_AT (Open (onDevice, device.GetPath(), Password), PasswordIncorrect, "Varnholde::Volume::Open");
        Volume outerOnDevice;
        // The outer header, at offset 0, still opens normally on the device.
        Open (outerOnDevice, device.GetPath(), "outer");
        EXPECT_EQ (typeid (VolumeLayoutV1Normal).name(), LayoutName (outerOnDevice));

        Volume inFile;
        // The same headers in a file open as the first-generation hidden layout.
        Open (inFile, filePath, Password);
        EXPECT_EQ (typeid (VolumeLayoutV1Hidden).name(), LayoutName (inFile));
    }

    // A volume of 4096-byte sectors is read and written in whole sectors of
    // that size; its data units stay 512 bytes.
    TEST_F (VolumeDeviceTest, AVolumeOfLargeSectors)
    {
        LoopDevice device (8 << 20, 4096);
        VolumeHost host (device.GetPath());
        HeaderFields fields;
        fields.DataKey = DataKey;
        fields.SectorSize = 4096;
        fields.EncryptedAreaStart = 131072;
        fields.VolumeDataSize = fields.EncryptedAreaLength = (8 << 20) - 262144;
        host.WriteHeader (0, fields, 65536, Password, Pkcs5HmacStribog(), GRASSHOPPER(), Random.Bytes (64));

        Volume volume;
        Open (volume, device.GetPath(), Password);
        EXPECT_EQ (4096u, volume.GetSectorSize());

        const Bytes data = Random.Bytes (8192);
        // Two 4096-byte sectors at volume offset 4096, which is host offset 131072 + 4096 =
        // 135168.
        volume.WriteSectors (ConstBufferPtr (data.data(), data.size()), 4096);
        // The expected ciphertext uses 512-byte data units, numbered from host offset 135168,
        // which is unit 264.
        EXPECT_EQ (ToHex (VolumeHost::Encrypted (data, 131072 + 4096, GRASSHOPPER(), DataKey, 512)), ToHex (host.Read (131072 + 4096, data.size())));

        Bytes read (4096);
        // A 512-byte buffer is less than one sector; offset 512 and a 512-byte write are not whole
        // 4096-byte sectors either.
        EXPECT_THROW_AT (volume.ReadSectors (BufferPtr (read.data(), 512), 0), ParameterIncorrect, "Varnholde::Volume::ReadSectors");
        EXPECT_THROW_AT (volume.ReadSectors (BufferPtr (read.data(), 4096), 512), ParameterIncorrect, "Varnholde::Volume::ReadSectors");
        EXPECT_THROW_AT (volume.WriteSectors (ConstBufferPtr (data.data(), 512), 0), ParameterIncorrect, "Varnholde::Volume::WriteSectors");
        // Offset 8192 is the second written sector, so the read returns the last 4096 bytes of
        // data.
        volume.ReadSectors (BufferPtr (read.data(), read.size()), 8192);
        EXPECT_EQ (ToHex (Bytes (data.begin() + 4096, data.end())), ToHex (read));
    }
}
