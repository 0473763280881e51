/*
 * Checks File and FilesystemPath against real Linux devices: loop devices from LoopDevice, some of
 * them partitioned, and nodes made with mknod in a temporary directory. Those calls and chown to
 * other users need root. The transfer tests write through File and then read the loop device's
 * backing file directly, so they show where the bytes actually landed. The partition tests compare
 * the byte offset File derives from sysfs with the start sector given to LoopDevice times the
 * sector size. The name tests check how a partition node's name maps back to its disk's node, and
 * which names are refused.
 */
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/File.h"
#include "platform/FilesystemPath.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // 8 << 20 is 8,388,608 bytes: 16384 sectors of 512 bytes or 2048 sectors of 4096, large
        // enough for every partition below.
        const uint64 DeviceSize = 8 << 20;

        // Reads the backing file rather than the device, so it sees only what the device has
        // written through to the file; a short read fails the calling test through the gcount
        // check.
        std::vector<uint8_t> ReadBackingFile (const LoopDevice& device, uint64 offset, size_t size)
        {
            std::ifstream file (device.GetBackingFilePath(), std::ios::binary);
            file.seekg (static_cast<std::streamoff> (offset));
            std::vector<uint8_t> bytes (size);
            file.read (reinterpret_cast<char*> (bytes.data()), static_cast<std::streamsize> (size));
            EXPECT_EQ (static_cast<std::streamsize> (size), file.gcount());
            return bytes;
        }
    }

    TEST (DeviceTest, SectorSizeLengthAndTransfersOfABlockDevice)
    {
        SeededRandom random (0x5eed0201);
        // Adds the generator's description to every failure message of this test.
        SCOPED_TRACE (random.Description());

        for (uint32 sectorSize : { 512u, 4096u })
        {
            SCOPED_TRACE (sectorSize);
            LoopDevice device (DeviceSize, sectorSize);
            EXPECT_TRUE (FilesystemPath (device.GetPath()).IsBlockDevice());

            File disk;
            disk.Open (device.GetPath(), File::FileOpenMode::ExistingReadWrite, File::FileShareMode::ShareNone,
                File::FileOpenFlags::PreserveTimestamps);
            EXPECT_EQ (sectorSize, disk.GetDeviceSectorSize());

            disk.SeekAt (sectorSize);
            // Linux stat reports no size for a block device, so Length has to ask the device
            // itself; the expected value is 8,388,608 for both sector sizes.
            EXPECT_EQ (DeviceSize, disk.Length());

            // The position survived Length: the write lands in sector 1.
            std::vector<uint8_t> sector = random.Bytes (sectorSize);
            disk.Write (ConstBufferPtr (sector.data(), sector.size()));
            std::vector<uint8_t> last = random.Bytes (sectorSize);
            // The last sector starts at 8,388,608 − 512 = 8,388,096, or at 8,384,512 with
            // 4096-byte sectors.
            disk.WriteAt (ConstBufferPtr (last.data(), last.size()), DeviceSize - sectorSize);
            // The writes must reach the device before the backing file is read behind its back.
            disk.Flush();
            EXPECT_EQ (sector, ReadBackingFile (device, sectorSize, sectorSize));
            EXPECT_EQ (last, ReadBackingFile (device, DeviceSize - sectorSize, sectorSize));

            Buffer readBack (sectorSize);
            // Seeks back to the same last sector, counting from the end.
            disk.SeekEnd (-static_cast<int> (sectorSize));
            disk.ReadCompleteBuffer (readBack);
            EXPECT_EQ (last, std::vector<uint8_t> (readBack.GetData(), readBack.GetData() + sectorSize));
            // The position is now at the device's end, where Read returns 0 bytes.
            EXPECT_EQ (0u, disk.Read (readBack));
            disk.Close();
        }
    }

    // On a block device the flag has no effect, also with a creating mode,
    // whose truncation a device ignores: no times are put back (the write
    // shows in the node's modification time, as it would without the flag),
    // and nothing beyond what was written changes.
    TEST (DeviceTest, PreservingTimestampsOfADeviceChangesNothing)
    {
        LoopDevice device (DeviceSize);
        const std::string content (4096, 'k');
        const std::string written = "discarded";

        for (File::FileOpenMode::Enum mode : { File::FileOpenMode::ExistingReadWrite, File::FileOpenMode::CreateTruncateReadWrite,
                 File::FileOpenMode::CreateTruncateWriteOnly })
        {
            SCOPED_TRACE (mode);
            // Rewrites the 4096 'k' bytes each round, so every mode starts from the same content.
            WriteToDevice (device.GetPath(), 0, content);
            const struct timespec old[2] = { { 1000000000, 123456789 }, { 1000000060, 987654321 } };
            // Sets the access time (old[0]) and the modification time (old[1]) to fixed values
            // that the flag would restore if it acted on devices.
            ASSERT_EQ (0, utimensat (AT_FDCWD, device.GetPath().c_str(), old, 0));

            File disk;
            disk.Open (device.GetPath(), mode, File::FileShareMode::ShareRead, File::FileOpenFlags::PreserveTimestamps);
            disk.Write (ConstBufferPtr (reinterpret_cast<const byte*> (written.data()), written.size()));
            disk.Close();

            struct stat status;
            ASSERT_EQ (0, stat (device.GetPath().c_str(), &status));
            EXPECT_TRUE (S_ISBLK (status.st_mode));
            EXPECT_FALSE (status.st_mtim.tv_sec == old[1].tv_sec && status.st_mtim.tv_nsec == old[1].tv_nsec)
                << "the modification time was put back";
            File whole;
            whole.Open (device.GetPath(), File::FileOpenMode::ExistingReadOnly);
            // A creating mode's truncation must not have shrunk the device.
            EXPECT_EQ (DeviceSize, whole.Length());

            std::ifstream readBack (device.GetPath(), std::ios::binary);
            std::string start (content.size(), '\0');
            readBack.read (&start[0], static_cast<std::streamsize> (start.size()));
            // Only the first 9 bytes change: "discarded" followed by 4087 'k' bytes.
            EXPECT_EQ (written + content.substr (written.size()), start);
        }
    }

    // Linux counts a partition's start in 512-byte units on every disk, so
    // a 4096-byte-sector disk must not multiply it by its own sector size.
    TEST (DeviceTest, PartitionStartOffsetInBytes)
    {
        // Starts and counts are in the device's own sectors; in both cases the first partition
        // begins at byte 1,048,576 (2048 × 512 and 256 × 4096).
        const struct
        {
            uint32 SectorSize;
            std::vector<LoopDevice::Partition> Partitions;
        } cases[] = {
            { 512, { { 2048, 4096 }, { 6144, 2048 } } },
            { 4096, { { 256, 512 }, { 1000, 800 } } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.SectorSize);
            LoopDevice device (DeviceSize, c.SectorSize, c.Partitions);
            File disk;
            disk.Open (device.GetPath(), File::FileOpenMode::ExistingReadOnly);

            for (size_t i = 0; i < c.Partitions.size(); ++i)
            {
                std::string partitionPath = device.GetPartitionPath (static_cast<int> (i + 1));
                SCOPED_TRACE (partitionPath);
                // With 4096-byte sectors, sysfs gives the second start, sector 1000, as 8000 units
                // of 512 bytes. 8000 × 512 = 4,096,000 is correct, while 8000 × 4096 would point
                // far past the 8,388,608-byte device.
                uint64 expectedOffset = c.Partitions[i].StartSector * c.SectorSize;

                File partition;
                partition.Open (partitionPath, File::FileOpenMode::ExistingReadWrite);
                EXPECT_EQ (expectedOffset, partition.GetPartitionStartOffset());
                EXPECT_EQ (c.SectorSize, partition.GetDeviceSectorSize());
                // For the second 4096-byte case this is 800 × 4096 = 3,276,800 bytes, ending at
                // 7,372,800, inside the device.
                EXPECT_EQ (c.Partitions[i].SectorCount * c.SectorSize, partition.Length());

                // The offset is where the partition's bytes really are on the disk.
                std::string marker = "partition " + std::to_string (i + 1);
                // The marker is written at the partition's offset 0 and must appear in the backing
                // file at the computed disk offset.
                partition.WriteAt (ConstBufferPtr (reinterpret_cast<const byte*> (marker.data()), marker.size()), 0);
                partition.Flush();
                EXPECT_EQ (std::vector<uint8_t> (marker.begin(), marker.end()), ReadBackingFile (device, expectedOffset, marker.size()));
            }

            // The whole disk is no partition: its name without the number is no device.
            EXPECT_THROW_AT (disk.GetPartitionStartOffset(), PartitionDeviceRequired,
                "Varnholde::FilesystemPath::ToHostDriveOfPartition");
        }
    }

    TEST (DeviceTest, DiskOfALoopPartition)
    {
        // One partition covering sectors 2048 to 4095 of a disk with 512-byte sectors.
        LoopDevice device (DeviceSize, 512, { { 2048, 2048 } });
        EXPECT_EQ (std::wstring (FilesystemPath (device.GetPath())),
            std::wstring (FilesystemPath (device.GetPartitionPath (1)).ToHostDriveOfPartition()));
        EXPECT_THROW_AT (FilesystemPath (device.GetPath()).ToHostDriveOfPartition(), PartitionDeviceRequired,
            "Varnholde::FilesystemPath::ToHostDriveOfPartition");
    }

    // Device nodes named like the disks of the machines the system meets.
    TEST (DeviceTest, DiskOfAPartitionByName)
    {
        TemporaryDirectory dev;
        // Only disk nodes are created; none of the partition names in the cases exists as a node,
        // so the lookup needs only the disk's name to exist.
        for (const char* disk : { "sda", "nvme0n1", "mmcblk0", "sd", "nvme1n1", "nvme1n1p" })
            ASSERT_EQ (0, mknod ((dev / disk).c_str(), S_IFBLK | 0600, makedev (7, 250)));
        // A character device, so the case ttyQ7 shows that a disk node need not be a block device.
        ASSERT_EQ (0, mknod ((dev / "ttyQ").c_str(), S_IFCHR | 0600, makedev (1, 3)));

        const struct
        {
            const char* Partition;
            const char* Disk;   // nullptr: PartitionDeviceRequired
        } cases[] = {
            { "sda1", "sda" },
            { "sda12", "sda" },
            { "sda", "sda" },
            { "nvme0n1p2", "nvme0n1" },
            { "mmcblk0p1", "mmcblk0" },
            { "ttyQ7", "ttyQ" },
            // Where both names are devices, cutting the number alone wins, as it always did.
            { "nvme1n1p3", "nvme1n1p" },
            { "nvme0n1p", nullptr },    // no number to cut
            { "sdp1", nullptr },        // no digit before the "p": "sd" is not its disk
            { "loop9p1", nullptr },
            { "12", nullptr },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Partition);
            FilesystemPath partition (dev / c.Partition);
            if (c.Disk)
            {
                EXPECT_EQ (std::wstring (FilesystemPath (dev / c.Disk)), std::wstring (partition.ToHostDriveOfPartition()));
            }
            else
            {
                EXPECT_THROW_AT (partition.ToHostDriveOfPartition(), PartitionDeviceRequired,
                    "Varnholde::FilesystemPath::ToHostDriveOfPartition");
            }
        }
    }

    // The start is looked up under the disk's name in sysfs; a device that
    // sysfs does not know fails there, with the sysfs path named.
    TEST (DeviceTest, PartitionUnknownToSysfs)
    {
        // Character nodes whose names sysfs has no entry for, so the start cannot be read.
        TemporaryDirectory dev;
        for (const char* name : { "vhzz", "vhzz3" })
            ASSERT_EQ (0, mknod ((dev / name).c_str(), S_IFCHR | 0600, makedev (1, 3)));

        const struct
        {
            const char* Device;
            const wchar_t* SysfsPath;
        } cases[] = {
            { "vhzz3", L"/sys/block/vhzz/vhzz3/start" },
            { "vhzz", L"/sys/block/vhzz/vhzz/start" },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Device);
            File device;
            // Opening the node succeeds; only the lookup of the start fails.
            device.Open (dev / c.Device, File::FileOpenMode::ExistingReadOnly);
            try
            {
                device.GetPartitionStartOffset();
                ADD_FAILURE() << "no failure";
            }
            catch (const SystemException& e)
            {
                // The failure comes from File::Open on the sysfs file, with that sysfs path as its
                // subject.
                EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::File::Open");
                EXPECT_EQ (std::wstring (c.SysfsPath), e.GetSubject());
            }
        }
    }

    TEST (DeviceTest, OwnerOfAnotherUsersFile)
    {
        TemporaryDirectory directory;
        std::ofstream (directory / "theirs") << "x";
        // The two ids only need to differ from each other, so each owner can be told apart.
        ASSERT_EQ (0, chown ((directory / "theirs").c_str(), 4321, 4321));
        ASSERT_EQ (0, mkdir ((directory / "their-directory").c_str(), 0700));
        ASSERT_EQ (0, chown ((directory / "their-directory").c_str(), 4322, 4322));

        EXPECT_EQ (4321u, FilesystemPath (directory / "theirs").GetOwner().SystemId);
        // The trailing slash on the directory's path must not prevent the owner lookup.
        EXPECT_EQ (4322u, FilesystemPath (directory / "their-directory/").GetOwner().SystemId);
    }
}
