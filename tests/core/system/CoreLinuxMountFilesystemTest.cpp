#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ExecutedProcessFailed.h"
#include "platform/Process.h"
#include "tests/core/system/OpenCoreLinux.h"
#include "tests/support/DirectoryMounts.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/RecordingProgram.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        const uint64_t DeviceSize = 1 << 20;
    }

    // The mount program is a stand-in: this kernel mounts no FAT, NTFS or exFAT.
    TEST (CoreLinuxMountFilesystemTest, FilesystemWithoutUnixPermissionsIsMountedForTheRealUserAndElsePlainly)
    {
        OpenCoreLinux core;
        EnvironmentVariable realUser ("SUDO_UID", "1234");
        EnvironmentVariable realGroup ("SUDO_GID", "5678");
        TemporaryDirectory directory;
        const std::string mountPoint = directory / "mount point";

        const struct
        {
            const char* Filesystem;
            off_t Offset;
            const char* Signature;
        } signatures[] = {
            { "NTFS", 3, "NTFS" },
            { "FAT12 or FAT16", 54, "FAT" },
            { "FAT32", 82, "FAT32" },
            { "exFAT", 3, "EXFAT" },
        };

        for (const auto& signature : signatures)
        {
            SCOPED_TRACE (signature.Filesystem);
            LoopDevice disk (DeviceSize);
            WriteToDevice (disk.GetPath(), signature.Offset, signature.Signature);
            const std::string device = disk.GetPath();

            {
                RecordingProgram mount ("mount", { 0 });
                core.MountFilesystem (DevicePath (device), DirectoryPath (mountPoint), "vfat", true, "noatime,flush");
                EXPECT_EQ ((RecordingProgram::CallList {
                               { "-t", "vfat", "-oro,uid=1234,gid=5678,umask=077,noatime,flush", "--", device, mountPoint } }),
                    mount.GetCalls());
            }
            {
                RecordingProgram mount ("mount", { 1, 0 });
                core.MountFilesystem (DevicePath (device), DirectoryPath (mountPoint), "exfat", false, "");
                EXPECT_EQ ((RecordingProgram::CallList {
                               { "-t", "exfat", "-ouid=1234,gid=5678,umask=077", "--", device, mountPoint },
                               { "-t", "exfat", "--", device, mountPoint } }),
                    mount.GetCalls());
            }
            {
                RecordingProgram mount ("mount", { 1 });
                EXPECT_THROW (core.MountFilesystem (DevicePath (device), DirectoryPath (mountPoint), "", true, "sync"), ExecutedProcessFailed);
                EXPECT_EQ ((RecordingProgram::CallList {
                               { "-oro,uid=1234,gid=5678,umask=077,sync", "--", device, mountPoint },
                               { "-oro,sync", "--", device, mountPoint } }),
                    mount.GetCalls());
            }
        }
    }

    // Without a signature, or when the first sector cannot be read, the caller's options go alone.
    TEST (CoreLinuxMountFilesystemTest, OtherFilesystemsGetTheCallersOptionsOnly)
    {
        OpenCoreLinux core;
        EnvironmentVariable realUser ("SUDO_UID", "1234");
        TemporaryDirectory directory;
        const std::string mountPoint = directory / "mnt";
        LoopDevice disk (DeviceSize);
        const std::string missingDevice = directory / "no such device";

        RecordingProgram mount ("mount", { 0 });
        core.MountFilesystem (DevicePath (disk.GetPath()), DirectoryPath (mountPoint), "ext4", true, "noatime");
        core.MountFilesystem (DevicePath (missingDevice), DirectoryPath (mountPoint), "", false, "");
        EXPECT_EQ ((RecordingProgram::CallList {
                       { "-t", "ext4", "-oro,noatime", "--", disk.GetPath(), mountPoint },
                       { "--", missingDevice, mountPoint } }),
            mount.GetCalls());
    }

    TEST (CoreLinuxMountFilesystemTest, Ext4IsMountedForRealWithTheCallersOptions)
    {
        LoopDevice disk (16 << 20);
        Process::Execute ("mkfs.ext4", { "-q", "-F", "--", disk.GetPath() });
        TemporaryDirectory directory;
        const std::string mountPoint = std::filesystem::canonical (directory.GetPath()).string() + "/mnt";
        std::filesystem::create_directory (mountPoint);
        DirectoryMounts mounts (mountPoint);

        OpenCoreLinux core;
        core.MountFilesystem (DevicePath (disk.GetPath()), DirectoryPath (mountPoint), "ext4", true, "noatime");

        MountedFilesystemList mounted = core.GetMountedFilesystems (DevicePath (disk.GetPath()), DirectoryPath (mountPoint));
        ASSERT_EQ (1u, mounted.size());
        EXPECT_EQ ("ext4", mounted.front()->Type);

        struct statvfs status;
        ASSERT_EQ (0, statvfs (mountPoint.c_str(), &status));
        EXPECT_TRUE (status.f_flag & ST_RDONLY);
        EXPECT_TRUE (status.f_flag & ST_NOATIME);
    }
}
