/*
 * Checks how CoreLinux::GetHostDevices turns a kernel partition list and a sysfs tree into a tree
 * of disks and their partitions. FakeKernel writes both into a temporary directory. FakeKernelCore
 * points the core's path getters at them and answers mount points from a table. Describe prints
 * the result as indented text to compare with the expected string. Sizes in the list are counts of
 * 1024-byte blocks, so 1000 blocks print as 1024000 bytes.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "platform/SystemException.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // A device as the kernel describes it in sysfs: a disk, or a
        // partition inside the directory of its disk.
        struct SysfsDevice
        {
            std::string Name;   // as sysfs writes it ("cciss!c0d0")
            std::string Disk;   // empty for a disk
        };

        // A partition list and a sysfs tree laid out like the kernel's:
        // devices/.../<disk>/<partition>/partition, with block/<disk> and
        // class/block/<device> as relative links into devices/.
        class FakeKernel
        {
        public:
            FakeKernel (const std::string& partitionList, const std::vector<SysfsDevice>& devices)
            {
                // The caller supplies the whole file, header included, as PartitionListHeader plus
                // the device lines.
                std::ofstream (Directory / "partitions") << partitionList;

                const std::filesystem::path sysfs = GetSysfsPath();
                std::filesystem::create_directories (sysfs / "block");
                std::filesystem::create_directories (sysfs / "class" / "block");
                for (const SysfsDevice& device : devices)
                {
                    // Placing a partition's directory inside its disk's directory is the only
                    // place the fake records which disk owns a partition; the "partition" file
                    // written below marks it as one.
                    const std::string relative = device.Disk.empty() ? device.Name : device.Disk + "/" + device.Name;
                    const std::filesystem::path directory = sysfs / "devices" / "pci0000:00" / "block" / relative;
                    std::filesystem::create_directories (directory);
                    // Every device gets the same dev number; the tests compare only names, sizes
                    // and nesting.
                    std::ofstream (directory / "dev") << "8:0\n";

                    // The links are relative: class/block/<name> lies two levels under sys and
                    // block/<name> one, hence "../../" here and "../" below. Only disks get a
                    // block/ link.
                    std::filesystem::create_directory_symlink ("../../devices/pci0000:00/block/" + relative, sysfs / "class" / "block" / device.Name);
                    if (device.Disk.empty())
                        std::filesystem::create_directory_symlink ("../devices/pci0000:00/block/" + relative, sysfs / "block" / device.Name);
                    else
                        std::ofstream (directory / "partition") << "1\n";
                }
            }

            std::string GetPartitionListPath () const { return Directory / "partitions"; }
            std::string GetSysfsPath () const { return Directory / "sys"; }

        private:
            TemporaryDirectory Directory;
        };

        // The Linux core reading a fake kernel's files; the mount points come from a table.
        class FakeKernelCore : public CoreLinux
        {
        public:
            // Holds a reference to the kernel, so the FakeKernel must outlive the core, as it does
            // in each test here.
            FakeKernelCore (const FakeKernel& kernel, const std::map<std::wstring, std::wstring>& mountPoints = {})
                : Kernel (kernel), MountPoints (mountPoints) { }

            DirectoryPath GetDeviceMountPoint (const DevicePath& devicePath) const override
            {
                auto mountPoint = MountPoints.find (devicePath);
                // An unmapped device gets an empty DirectoryPath, which Describe prints without "
                // on ".
                return mountPoint == MountPoints.end() ? DirectoryPath() : DirectoryPath (mountPoint->second);
            }

        protected:
            FilePath GetPartitionListPath () const override { return FilePath (Kernel.GetPartitionListPath()); }
            std::string GetSysfsPath () const override { return Kernel.GetSysfsPath(); }

        private:
            const FakeKernel& Kernel;
            std::map<std::wstring, std::wstring> MountPoints;
        };

        // The tree as text, one device a line, partitions indented under their disk.
        std::wstring Describe (const HostDeviceList& devices, const std::wstring& indent = L"")
        {
            std::wstring text;
            for (const SharedPtr<HostDevice>& device : devices)
            {
                text += indent + static_cast<std::wstring> (device->Path) + L" " + std::to_wstring (device->Size);
                if (!static_cast<std::wstring> (device->MountPoint).empty())
                    text += L" on " + static_cast<std::wstring> (device->MountPoint);
                // No expected text contains this marker, so every case requires the name,
                // removable flag and system number to stay unset.
                if (!device->Name.empty() || device->Removable || device->SystemNumber != 0)
                    text += L" (name, removable flag or system number set)";
                // Partitions are printed right after their disk, two spaces deeper; a device
                // without partitions adds nothing.
                text += L"\n" + Describe (device->Partitions, indent + L"  ");
            }
            return text;
        }

        // The header line and the blank line, prepended to each case's device lines.
        const char* const PartitionListHeader = "major minor  #blocks  name\n\n";
    }

    TEST (CoreLinuxHostDeviceTableTest, PartitionsAreNestedUnderTheDiskThatTheKernelPutsThemIn)
    {
        const struct
        {
            const char* Description;
            std::string PartitionList;
            std::vector<SysfsDevice> Sysfs;
            std::wstring Expected;
        } cases[] = {
            { "a disk with a partition; the extended-partition container, loop, mapper and RAM devices are left out",
                "   8        0    1048576 sda\n"
                "   8        1     262144 sda1\n"
                "   8        2          1 sda2\n"
                "   8        5     524288 sda5\n"
                "   7        0      65536 loop0\n"
                "   7        1      32768 loop0p1\n"
                "  72        0      65536 cloop0\n"
                " 253        0      16384 dm-0\n"
                "   1        0       4096 ram0\n",
                { { "sda", "" }, { "sda1", "sda" }, { "sda2", "sda" }, { "sda5", "sda" }, { "loop0", "" }, { "loop0p1", "loop0" },
                  { "cloop0", "" }, { "dm-0", "" }, { "ram0", "" } },
                L"/dev/sda 1073741824\n"
                L"  /dev/sda1 268435456 on /boot\n"
                L"  /dev/sda5 536870912\n" },

            { "disks whose names begin like another disk's are disks of their own",
                " 259        0    1000000 nvme0n1\n"
                " 259        1     500000 nvme0n1p1\n"
                " 259        2    2000000 nvme0n10\n"
                " 259        3    1000000 nvme0n10p1\n"
                "   9        1     100000 md1\n"
                "   9       10     200000 md10\n"
                " 179        0    8000000 mmcblk0\n"
                " 179        1    7000000 mmcblk0p1\n"
                " 179        8       4096 mmcblk0boot0\n"
                "  11        0    1048575 sr0\n",
                { { "nvme0n1", "" }, { "nvme0n1p1", "nvme0n1" }, { "nvme0n10", "" }, { "nvme0n10p1", "nvme0n10" }, { "md1", "" }, { "md10", "" },
                  { "mmcblk0", "" }, { "mmcblk0p1", "mmcblk0" }, { "mmcblk0boot0", "" }, { "sr0", "" } },
                L"/dev/nvme0n1 1024000000\n"
                L"  /dev/nvme0n1p1 512000000\n"
                L"/dev/nvme0n10 2048000000\n"
                L"  /dev/nvme0n10p1 1024000000\n"
                L"/dev/md1 102400000\n"
                L"/dev/md10 204800000\n"
                L"/dev/mmcblk0 8192000000\n"
                L"  /dev/mmcblk0p1 7168000000\n"
                L"/dev/mmcblk0boot0 4194304\n"
                L"/dev/sr0 1073740800\n" },

            { "partitions 1 and 10 of one disk, and a partition listed after another disk",
                "   8        0    1000 sda\n"
                "   8        1     100 sda1\n"
                "   8       10     200 sda10\n"
                "   8       16    3000 sdb\n"
                "   8       11     300 sda11\n"
                "   8       17     400 sdb1\n",
                { { "sda", "" }, { "sda1", "sda" }, { "sda10", "sda" }, { "sdb", "" }, { "sda11", "sda" }, { "sdb1", "sdb" } },
                L"/dev/sda 1024000\n"
                L"  /dev/sda1 102400 on /boot\n"
                L"  /dev/sda10 204800\n"
                L"  /dev/sda11 307200\n"
                L"/dev/sdb 3072000\n"
                L"  /dev/sdb1 409600\n" },

            { "a name with a slash, which sysfs writes with \"!\"",
                " 104        0    2000 cciss/c0d0\n"
                " 104        1    1000 cciss/c0d0p1\n",
                { { "cciss!c0d0", "" }, { "cciss!c0d0p1", "cciss!c0d0" } },
                L"/dev/cciss/c0d0 2048000\n"
                L"  /dev/cciss/c0d0p1 1024000\n" },

            { "devices that sysfs does not describe are listed, each on its own",
                "   8        0    1000 sda\n"
                "   8        1     100 sda1\n",
                {},
                L"/dev/sda 1024000\n"
                L"/dev/sda1 102400 on /boot\n" },

            { "lines that do not hold a device are left out; tabs and carriage returns separate fields",
                "\n"
                "   8        0    1000\n"
                "   8        0    1000 sda extra\n"
                "   x        0    1000 sdx\n"
                "   8        0    many sdy\n"
                "\t8\t16\t2000\tsdb\r\n"
                "   8       17    1000 sdb1",
                { { "sdb", "" }, { "sdb1", "sdb" } },
                L"/dev/sdb 2048000\n"
                L"  /dev/sdb1 1024000\n" },
        };

        // In the first case sda2, listed with one block, is the extended-partition container and
        // stays out, and loop0p1 goes along with loop0. In the last case the lines with three
        // fields or five fields, a non-numeric major or a non-numeric size are dropped. The
        // tab-separated line ending in "\r\n" and the final line without a newline are kept.
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Description);
            FakeKernel kernel (PartitionListHeader + c.PartitionList, c.Sysfs);
            // Only /dev/sda1 has a mount point, so " on /boot" shows wherever sda1 ends up,
            // whether nested or on its own.
            FakeKernelCore core (kernel, { { L"/dev/sda1", L"/boot" } });
            // sr0's 1048575 blocks give 1073740800 bytes: the size is blocks × 1024 with no
            // rounding.
            EXPECT_EQ (c.Expected, Describe (core.GetHostDevices (false)));
        }
    }

    TEST (CoreLinuxHostDeviceTableTest, PathListOnlyLeavesSizesAndMountPointsOutButKeepsTheTree)
    {
        // sdb's size is not a number, a line that GetHostDevices (false) drops.
        FakeKernel kernel (std::string (PartitionListHeader)
            + "   8        0    1000 sda\n"
              "   8        1     100 sda1\n"
              "   8       16    many sdb\n",
            { { "sda", "" }, { "sda1", "sda" }, { "sdb", "" } });
        // The /boot entry is in the table, yet the expected text has no " on ", so the path-only
        // list skips mount points as well.
        FakeKernelCore core (kernel, { { L"/dev/sda1", L"/boot" } });

        // The size is not read, so a line whose size is not a number stays.
        EXPECT_EQ (L"/dev/sda 0\n"
                   L"  /dev/sda1 0\n"
                   L"/dev/sdb 0\n",
            Describe (core.GetHostDevices (true)));
    }

    TEST (CoreLinuxHostDeviceTableTest, MissingPartitionListIsAnError)
    {
        FakeKernel kernel ("", {});
        // The empty list is written and then removed, so the core finds a sysfs tree but no
        // partition list.
        std::filesystem::remove (kernel.GetPartitionListPath());
        FakeKernelCore core (kernel);
        // Called with its default argument.
        EXPECT_THROW (core.GetHostDevices(), SystemException);
    }
}
