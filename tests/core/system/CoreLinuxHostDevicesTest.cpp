/*
 * Checks the host device list from OpenCoreLinux against sysfs. Each listed disk must be a whole
 * device, each partition must sit in its disk's sysfs directory, sizes must match the sysfs sector
 * counts, and no name may appear twice. A partitioned loop device made here must stay out of the
 * list. Every /proc/partitions entry must be listed, except loop, cloop, RAM and mapper devices
 * and one-block entries.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/system/OpenCoreLinux.h"
#include "tests/support/LoopDevice.h"

namespace Varnholde
{
    namespace
    {
        // The kernel writes "cciss/c0d0" as "cciss!c0d0" in sysfs.
        std::string ToSysfsName (std::string name)
        {
            // Every slash is replaced, not only the first, so deeper names map the same way.
            for (char& c : name)
            {
                if (c == '/')
                    c = '!';
            }
            return name;
        }

        // "/dev/sda1" -> "sda1".
        std::string SysfsName (const HostDevice& device)
        {
            // substr(5) drops "/dev/", so Path must begin with it; for example, "/dev/cciss/c0d0"
            // becomes "cciss!c0d0".
            return ToSysfsName (static_cast<std::string> (device.Path).substr (5));
        }

        std::filesystem::path SysfsDirectory (const HostDevice& device)
        {
            // canonical follows the /sys/class/block link to the real device directory, where a
            // partition's directory lies inside its disk's.
            return std::filesystem::canonical ("/sys/class/block/" + SysfsName (device));
        }

        uint64_t SysfsSize (const HostDevice& device)
        {
            uint64_t sectors = 0;
            std::ifstream (SysfsDirectory (device) / "size") >> sectors;
            // sysfs counts 512-byte sectors whatever the device's sector size, so 8192 sectors
            // give 4194304 bytes. A failed read leaves 0.
            return sectors * 512;
        }
    }

    // Loop devices are left out by name, so the partitions of this fixture
    // must not show; what this machine has besides is checked against sysfs.
    TEST (CoreLinuxHostDevicesTest, ThisMachinesDevicesAreListedAsTheKernelRelatesThem)
    {
        LoopDevice partitionedDisk (16 << 20, 512, { { 2048, 8192 }, { 10240, 8192 } });

        OpenCoreLinux core;
        HostDeviceList disks = core.GetHostDevices();

        std::set<std::string> listedNames;
        for (const SharedPtr<HostDevice>& disk : disks)
        {
            SCOPED_TRACE (static_cast<std::string> (disk->Path));
            // insert returns false in second for a name already seen, so a duplicate fails here.
            EXPECT_TRUE (listedNames.insert (SysfsName (*disk)).second);
            // Only a partition's sysfs directory has a "partition" attribute.
            EXPECT_FALSE (std::filesystem::exists (SysfsDirectory (*disk) / "partition"));
            EXPECT_EQ (SysfsSize (*disk), disk->Size);

            for (const SharedPtr<HostDevice>& partition : disk->Partitions)
            {
                SCOPED_TRACE (static_cast<std::string> (partition->Path));
                EXPECT_TRUE (listedNames.insert (SysfsName (*partition)).second);
                EXPECT_TRUE (std::filesystem::exists (SysfsDirectory (*partition) / "partition"));
                // The partition's canonical directory must be a direct child of its disk's.
                EXPECT_EQ (SysfsDirectory (*disk), SysfsDirectory (*partition).parent_path());
                EXPECT_EQ (SysfsSize (*partition), partition->Size);
            }
        }

        EXPECT_EQ (0u, listedNames.count (partitionedDisk.GetName()));
        // A partition of the loop device is named with "p" and its number; neither it nor the
        // device may be listed.
        EXPECT_EQ (0u, listedNames.count (partitionedDisk.GetName() + "p1"));

        // Every device of the list that is no loop, RAM or mapper device nor
        // an extended-partition container is there.
        std::ifstream partitionList ("/proc/partitions");
        std::string line;
        while (std::getline (partitionList, line))
        {
            std::istringstream fields (line);
            unsigned major;
            std::string minor, blocks, name;
            // Lines that don't parse, such as the header and the blank line, are skipped. A size
            // of 1 block marks an extended-partition container.
            if (!(fields >> major >> minor >> blocks >> name) || blocks == "1")
                continue;
            // rfind(prefix, 0) == 0 tests whether the name starts with prefix.
            if (name.rfind ("loop", 0) == 0 || name.rfind ("cloop", 0) == 0 || name.rfind ("ram", 0) == 0 || name.rfind ("dm-", 0) == 0)
                continue;
            // /proc/partitions writes "/" where sysfs writes "!", so names are mapped before the
            // lookup.
            EXPECT_EQ (1u, listedNames.count (ToSysfsName (name))) << name;
        }
    }
}
