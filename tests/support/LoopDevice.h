#ifndef VARNHOLDE_TESTS_SUPPORT_LOOPDEVICE_H
#define VARNHOLDE_TESTS_SUPPORT_LOOPDEVICE_H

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
    };
}

#endif
