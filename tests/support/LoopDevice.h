#ifndef VARNHOLDE_TESTS_SUPPORT_LOOPDEVICE_H
#define VARNHOLDE_TESTS_SUPPORT_LOOPDEVICE_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // A real block device for tests labelled "root": a loop device over a new
    // sparse backing file in a temporary directory under $TMPDIR, with the
    // logical sector size asked for and, optionally, a DOS partition table
    // whose partitions appear as devices (/dev/loopNp1, ...).
    //
    // The destructor detaches the device, also after a failed test, and only
    // when it is still backed by this fixture's file: a device that someone
    // else made is never touched. Partitions go with the device.
    //
    // The tools run through Process::Execute, so the constructor lets the
    // test process ignore SIGPIPE, as every process of the system does.
    //     LoopDevice disk (16 << 20, 4096, { { 256, 1024 } });
    //     File partition; partition.Open (disk.GetPartitionPath (1), ...);
    class LoopDevice
    {
    public:
        // In logical sectors of the device.
        struct Partition
        {
            uint64_t StartSector;
            uint64_t SectorCount;
        };

        // size in bytes, a multiple of sectorSize.
        explicit LoopDevice (uint64_t size, uint32_t sectorSize = 512, const std::vector<Partition>& partitions = {});
        LoopDevice (const LoopDevice&) = delete;
        LoopDevice& operator= (const LoopDevice&) = delete;
        ~LoopDevice ();

        // "/dev/loopN".
        const std::string& GetPath () const { return DevicePath; }
        // "/dev/loopNpK", K counted from 1.
        std::string GetPartitionPath (int number) const;
        // "loopN".
        std::string GetName () const;
        const std::string& GetBackingFilePath () const { return BackingFilePath; }

    private:
        void AddPartitions (uint64_t size, uint32_t sectorSize, const std::vector<Partition>& partitions);
        bool IsBackedByOwnFile () const;
        void Detach ();

        TemporaryDirectory Directory;
        std::string BackingFilePath;
        std::string DevicePath;
        struct stat NodeStatus {};  // of the device node as attached; zero before
    };

    // The loop devices that the code under test attaches to a file of the
    // test's own: the destructor detaches every loop device then backed by
    // that file, also after a failed test, and no other. Made before the
    // code runs, it catches an attachment that the code failed to report.
    //     LoopDeviceAttachments attachments (imagePath);
    //     DevicePath device = core.AttachFileToLoopDevice (imagePath, false);
    class LoopDeviceAttachments
    {
    public:
        explicit LoopDeviceAttachments (const std::string& backingFilePath) : BackingFilePath (backingFilePath) { }
        LoopDeviceAttachments (const LoopDeviceAttachments&) = delete;
        LoopDeviceAttachments& operator= (const LoopDeviceAttachments&) = delete;
        ~LoopDeviceAttachments ();

        // "/dev/loopN" of each loop device now backed by the file.
        std::vector<std::string> GetDevicePaths () const;

    private:
        std::string BackingFilePath;
    };

    // Writes the bytes through the device node itself and syncs them, so
    // that a later read of the device, and no cached view of it, sees them.
    // A failure fails the test.
    void WriteToDevice (const std::string& devicePath, uint64_t offset, const std::string& bytes);
}

#endif
