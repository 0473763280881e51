/*
 * Tests how MountFilesystem builds the mount call from the device, the type asked, the read-only
 * flag and the caller's options. For FAT, NTFS and exFAT, found by a signature on the first sector
 * or by the type, it adds uid, gid and umask=077 from SUDO_UID and SUDO_GID. It throws
 * OwnerlessFilesystemNotMounted when that mount fails, with no second try. Other filesystems get
 * only ro and the caller's options. RecordingProgram records each mount call and answers with the
 * listed exit codes, and a last test mounts a real ext4 device.
 */
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "platform/StringConverter.h"
#include "platform/Process.h"
#include "tests/core/system/OpenCoreLinux.h"
#include "tests/support/DirectoryMounts.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/RecordingProgram.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // 1 MiB is enough room for a first sector with a signature written into it.
        const uint64_t DeviceSize = 1 << 20;
    }

    // The mount program is a stand-in: this kernel mounts no FAT, NTFS or
    // exFAT. Where the mount with the owner options fails, there is no
    // other: mounted without them, the files would be root's and readable
    // by every user.
    TEST (CoreLinuxMountFilesystemTest, FilesystemWithoutUnixPermissionsIsMountedForTheRealUserOrNotAtAll)
    {
        OpenCoreLinux core;
        // These ids appear as uid= and gid= in the expected options.
        EnvironmentVariable realUser ("SUDO_UID", "1234");
        EnvironmentVariable realGroup ("SUDO_GID", "5678");
        TemporaryDirectory directory;
        const std::string mountPoint = directory / "mount point";

        const struct
        {
            const char* Filesystem;
            off_t Offset;
            // Signature bytes go at these boot-sector offsets: the OEM name at 3 for NTFS and
            // exFAT, and the filesystem type field at 54 for FAT and at 82 for FAT32.
            const char* Signature;
        } signatures[] = {
            { "NTFS", 3, "NTFS" },
            { "FAT", 54, "FAT" },
            { "FAT32", 82, "FAT32" },
            { "exFAT", 3, "EXFAT" },
        };

        for (const auto& signature : signatures)
        {
            SCOPED_TRACE (signature.Filesystem);
            // A fresh device per row, so no signature from an earlier row remains.
            LoopDevice disk (DeviceSize);
            WriteToDevice (disk.GetPath(), signature.Offset, signature.Signature);
            const std::string device = disk.GetPath();

            {
                RecordingProgram mount ("mount", { 0 });
                // The type passed goes out as -t. In -o, ro from the read-only flag comes first,
                // then the owner options, then the caller's options.
                core.MountFilesystem (DevicePath (device), DirectoryPath (mountPoint), "vfat", true, "noatime,flush");
                EXPECT_EQ ((RecordingProgram::CallList {
                               { "-t", "vfat", "-oro,uid=1234,gid=5678,umask=077,noatime,flush", "--", device, mountPoint } }),
                    mount.GetCalls());
            }
            {
                // The first call exits 1; the single recorded call shows that the 0 meant for a
                // second call is never used.
                RecordingProgram mount ("mount", { 1, 0 });
                // With an empty type no -t is passed, and the subject is the filesystem the
                // signature names, such as "exFAT".
                EXPECT_THROW_EXACTLY (core.MountFilesystem (DevicePath (device), DirectoryPath (mountPoint), "", true, "sync"),
                    OwnerlessFilesystemNotMounted,
                    EXPECT_EQ (StringConverter::ToWide (std::string (signature.Filesystem)), caughtException.GetSubject()));
                EXPECT_EQ ((RecordingProgram::CallList { { "-oro,uid=1234,gid=5678,umask=077,sync", "--", device, mountPoint } }),
                    mount.GetCalls());
            }
        }
    }

    // A first sector that cannot be read here (a file has no sector size):
    // the type that libblkid finds on it decides, else the type asked for.
    TEST (CoreLinuxMountFilesystemTest, WhereTheFirstSectorCannotBeReadTheTypeDecides)
    {
        OpenCoreLinux core;
        EnvironmentVariable realUser ("SUDO_UID", "1234");
        EnvironmentVariable realGroup ("SUDO_GID", "5678");
        TemporaryDirectory directory;
        const std::string mountPoint = directory / "mnt";
        const std::string fatImage = directory / "fat.img";
        // -C makes a 1024 KiB FAT image as a plain file. A file has no sector size, so libblkid's
        // type decides for it.
        Process::Execute ("mkfs.vfat", { "-C", fatImage, "1024" });
        const std::string missingDevice = directory / "no such device";

        // Rows: a FAT image with no type gets owner options but no -t; a missing device takes the
        // type asked, which adds owner options for ntfs3 and none for ext4.
        const struct
        {
            std::string Device;
            const char* Type;
            RecordingProgram::ArgumentList Call;
        } cases[] = {
            { fatImage, "", { "-ouid=1234,gid=5678,umask=077", "--", fatImage, mountPoint } },
            { missingDevice, "ntfs3", { "-t", "ntfs3", "-ouid=1234,gid=5678,umask=077", "--", missingDevice, mountPoint } },
            { missingDevice, "ext4", { "-t", "ext4", "--", missingDevice, mountPoint } },
        };

        for (const auto& row : cases)
        {
            SCOPED_TRACE (row.Device + " " + row.Type);
            RecordingProgram mount ("mount", { 0 });
            // Not read-only and no caller options, so -o holds only the owner options, or is left
            // out entirely.
            core.MountFilesystem (DevicePath (row.Device), DirectoryPath (mountPoint), row.Type, false, "");
            EXPECT_EQ ((RecordingProgram::CallList { row.Call }), mount.GetCalls());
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

        // One recorder serves both mounts, and the calls are recorded in order.
        RecordingProgram mount ("mount", { 0 });
        // A blank device has no signature, so ext4 gets only ro and noatime.
        core.MountFilesystem (DevicePath (disk.GetPath()), DirectoryPath (mountPoint), "ext4", true, "noatime");
        // With no type, no options and no device to read, only "--" and the two paths remain.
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
        // Links in the temporary path are resolved, so the mount point given is the resolved path
        // the mount table holds.
        const std::string mountPoint = std::filesystem::canonical (directory.GetPath()).string() + "/mnt";
        std::filesystem::create_directory (mountPoint);
        DirectoryMounts mounts (mountPoint);

        OpenCoreLinux core;
        core.MountFilesystem (DevicePath (disk.GetPath()), DirectoryPath (mountPoint), "ext4", true, "noatime");

        // The list is filtered by both device and mount point, so exactly one entry is expected.
        MountedFilesystemList mounted = core.GetMountedFilesystems (DevicePath (disk.GetPath()), DirectoryPath (mountPoint));
        ASSERT_EQ (1u, mounted.size());
        EXPECT_EQ ("ext4", mounted.front()->Type);

        struct statvfs status;
        ASSERT_EQ (0, statvfs (mountPoint.c_str(), &status));
        // The ro and noatime from the call are read back as mount flags through statvfs.
        EXPECT_TRUE (status.f_flag & ST_RDONLY);
        EXPECT_TRUE (status.f_flag & ST_NOATIME);
    }
}
