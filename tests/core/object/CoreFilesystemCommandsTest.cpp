#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "tests/core/object/TableCore.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/RecordingProgram.h"
#include "tests/support/StandInProgram.h"
#include "tests/support/TemporaryDirectory.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        typedef RecordingProgram::CallList Calls;

        SharedPtr<VolumeInfo> MountedVolume (const std::string& virtualDevice, const std::string& mountPoint)
        {
            SharedPtr<VolumeInfo> volume (new VolumeInfo);
            volume->VirtualDevice = DevicePath (virtualDevice);
            volume->MountPoint = DirectoryPath (mountPoint);
            return volume;
        }

        std::string FsckScript (const char* option)
        {
            return std::string ("fsck ") + option + " \"$1\"; echo '[Done]'; read W";
        }
    }

    // Only the argument lists are under test here: "mount", "umount",
    // "xterm" and "fsck" are recording stand-ins.
    TEST (CoreFilesystemCommandsTest, MountGetsTypeOptionsAndPathsAsSeparateArguments)
    {
        const struct
        {
            const char* Type;
            bool ReadOnly;
            const char* Options;
            std::string Device;
            std::string MountPoint;
            std::vector<std::string> Arguments;
        } rows[] = {
            { "ext4", true, "noatime", "/dev/loop3", "/mnt/v1", { "-t", "ext4", "-oro,noatime", "--", "/dev/loop3", "/mnt/v1" } },
            { "ext4", false, "noatime", "/dev/loop3", "/mnt/v1", { "-t", "ext4", "-onoatime", "--", "/dev/loop3", "/mnt/v1" } },
            { "", true, "", "/dev/loop3", "/mnt/v1", { "-oro", "--", "/dev/loop3", "/mnt/v1" } },
            { "", false, "", "/dev/loop3", "/mnt/v1", { "--", "/dev/loop3", "/mnt/v1" } },
            { "vfat", false, "uid=1000,gid=1000,umask=077", "/dev/loop3", "/mnt/v1",
                { "-t", "vfat", "-ouid=1000,gid=1000,umask=077", "--", "/dev/loop3", "/mnt/v1" } },
            { "", false, "", "-o exec", "/mnt/a b; touch x", { "--", "-o exec", "/mnt/a b; touch x" } },
        };

        for (const auto& row : rows)
        {
            RecordingProgram mount ("mount");
            TableCore core;
            core.MountFilesystem (DevicePath (row.Device), DirectoryPath (row.MountPoint), row.Type, row.ReadOnly, row.Options);
            EXPECT_EQ (Calls { row.Arguments }, mount.GetCalls());
        }
    }

    TEST (CoreFilesystemCommandsTest, MountRefusesAMountPointInUseAndReportsFailures)
    {
        RecordingProgram mount ("mount", { 32 });
        TableCore core;
        core.AddMountedFilesystem ("/dev/sdb1", "/mnt/busy");

        EXPECT_THROW_EXACTLY (core.MountFilesystem (DevicePath ("/dev/loop3"), DirectoryPath ("/mnt/busy"), "ext4", false, ""),
            MountPointUnavailable,
            EXPECT_PRED_FORMAT2 (IsSourcePositionOf, caughtException.what(), "Varnholde::CoreUnix::MountFilesystem");
            EXPECT_EQ (L"/mnt/busy", caughtException.GetSubject()));
        EXPECT_TRUE (mount.GetCalls().empty());

        EXPECT_THROW_EXACTLY (core.MountFilesystem (DevicePath ("/dev/loop3"), DirectoryPath ("/mnt/free"), "ext4", false, ""),
            ExecutedProcessFailed, EXPECT_EQ (32, caughtException.GetExitCode()));
    }

    // The unmount is the system call on the directory reached without
    // links, never a program given the path: a path that is no absolute one
    // (an option to umount), or one that runs through a link, unmounts
    // nothing; a directory with nothing mounted on it is the system's error.
    TEST (CoreFilesystemCommandsTest, UnmountRunsNoProgramAndFollowsNoLink)
    {
        TemporaryDirectory directory;
        std::filesystem::create_directory (directory / "plain");
        std::filesystem::create_directory_symlink (directory / "plain", directory / "link");
        RecordingProgram umount ("umount");
        TableCore core;

        for (const std::string& path : { std::string ("-l"), std::string ("relative"), directory / "link", directory / "link/.", directory / "missing" })
        {
            for (bool force : { false, true })
                EXPECT_THROW (core.DismountFilesystem (DirectoryPath (path), force), MountPointNotPermitted) << path;
        }
        EXPECT_THROW (core.DismountFilesystem (DirectoryPath (directory / "plain"), false), SystemException);
        EXPECT_TRUE (umount.GetCalls().empty());
    }

    // The check runs in a terminal window as a fixed script; the device's
    // filesystem is taken down first (CoreUnixFilesystemCommandsTest does it
    // for real), and one that the table does not show needs nothing.
    TEST (CoreFilesystemCommandsTest, TheCheckRunsAFixedScriptWithTheDeviceAsItsArgument)
    {
        const struct { bool Repair; const char* MountPoint; const char* Option; } rows[] = {
            { false, "/mnt/v1", "-n" },
            { true, "/mnt/v1", "-r" },
            { true, "", "-r" },
        };

        for (const auto& row : rows)
        {
            RecordingProgram xterm ("xterm");
            TableCore core;
            core.CheckFilesystem (MountedVolume ("/dev/loop7", row.MountPoint), row.Repair);
            EXPECT_EQ ((Calls { { "-T", "fsck", "-e", "sh", "-c", FsckScript (row.Option), "sh", "/dev/loop7" } }), xterm.GetCalls());
        }
    }

    // fsck on a mounted filesystem would damage it: a device that the table
    // shows mounted, whatever the record says, is not checked; one whose
    // mount cannot be taken down neither.
    TEST (CoreFilesystemCommandsTest, NoCheckRunsOnAMountedDeviceOrWhenTheDeviceIsNoAbsolutePath)
    {
        RecordingProgram xterm ("xterm");
        TableCore core;
        core.AddMountedFilesystem ("/dev/loop7", "/nonexistent/varnholde/mounted");

        EXPECT_THROW_AT (core.CheckFilesystem (MountedVolume ("/dev/loop7", ""), false), MountedVolumeInUse, "Varnholde::CoreUnix::CheckFilesystem");
        EXPECT_THROW (core.CheckFilesystem (MountedVolume ("/dev/loop7", "/mnt/v1"), false), MountPointNotPermitted);
        // fsck would read these as options or skip them.
        for (const char* device : { "", "-A", "loop7" })
            EXPECT_THROW_AT (core.CheckFilesystem (MountedVolume (device, "/mnt/v1"), false), ParameterIncorrect, "Varnholde::CoreUnix::CheckFilesystem");

        EXPECT_TRUE (xterm.GetCalls().empty());
    }

    // The terminal runs the script for real here, so that a device path
    // full of shell syntax is seen to reach fsck whole and to run nothing.
    TEST (CoreFilesystemCommandsTest, NoDevicePathBecomesACommand)
    {
        TemporaryDirectory directory;
        const std::string marker = directory / "ran";
        const std::string devices[] = {
            "/dev/x\"; touch " + marker + "; echo \"",
            "/dev/x'; touch " + marker + "; echo '",
            "/dev/$(touch " + marker + ")",
            "/dev/`touch " + marker + "`",
            "/dev/a b\n; touch " + marker,
        };

        for (const std::string& device : devices)
        {
            RecordingProgram fsck ("fsck");
            // xterm -T fsck -e PROGRAM ARGUMENTS...: the terminal runs the program.
            StandInProgram xterm ("xterm", "shift 3; \"$@\"; exit 0");
            TableCore core;
            core.CheckFilesystem (MountedVolume (device, ""), true);

            EXPECT_EQ ((Calls { { "-r", device } }), fsck.GetCalls());
            EXPECT_FALSE (std::filesystem::exists (marker)) << device;
        }
    }

    // The terminal stays open until its user closes it: after a second
    // without output the call returns and leaves it running.
    TEST (CoreFilesystemCommandsTest, TheCheckReturnsWhileTheTerminalStaysOpen)
    {
        StandInProgram xterm ("xterm", "exec sleep 60");
        TableCore core;
        core.CheckFilesystem (MountedVolume ("/dev/loop7", ""), false);
        EXPECT_EQ (1u, xterm.CountRunsGoingOn());
    }

    // The nearest mount point above the path decides; "/" is never asked.
    TEST (CoreFilesystemCommandsTest, LargeFilesAreRefusedOnlyByFatFilesystems)
    {
        const char* const fatTypes[] = { "fat", "fat32", "vfat", "fatfs", "msdos", "msdosfs", "umsdos", "dos", "dosfs", "pcfs" };
        const char* const otherTypes[] = { "ext4", "VFAT", "exfat", "ntfs", "fuseblk", "vfat2", "" };

        for (const char* type : fatTypes)
        {
            TableCore core;
            core.AddMountedFilesystem ("/dev/sdb1", "/srv/removable", type);
            EXPECT_FALSE (core.FilesystemSupportsLargeFiles (FilePath ("/srv/removable/dir/file"))) << type;
            EXPECT_EQ ((std::vector<std::wstring> { L"/srv/removable/dir", L"/srv/removable" }), core.MountPointQueries);
        }
        for (const char* type : otherTypes)
        {
            TableCore core;
            core.AddMountedFilesystem ("/dev/sdb1", "/srv/removable", type);
            EXPECT_TRUE (core.FilesystemSupportsLargeFiles (FilePath ("/srv/removable/file"))) << type;
        }
    }

    TEST (CoreFilesystemCommandsTest, LargeFilesTableWalksUpPastFailuresAndStopsBelowTheRoot)
    {
        TableCore core;
        core.AddMountedFilesystem ("/dev/sdb1", "/srv/removable", "vfat");
        core.AddMountedFilesystem ("/dev/sdc1", "/srv/removable/inner", "ext4");
        core.AddMountedFilesystem ("rootfs", "/", "vfat");

        const struct { const char* Path; bool Supported; std::vector<std::wstring> Queries; } rows[] = {
            { "/srv/removable/inner/file", true, { L"/srv/removable/inner" } },
            { "/srv/removable/inner", false, { L"/srv/removable" } },
            { "/home/user/file", true, { L"/home/user", L"/home" } },
            { "/file", true, {} },
            { "file", true, {} },
            { "dir/file", true, { L"dir" } },
            { "", true, {} },
        };
        for (const auto& row : rows)
        {
            core.MountPointQueries.clear();
            EXPECT_EQ (row.Supported, core.FilesystemSupportsLargeFiles (FilePath (row.Path))) << row.Path;
            EXPECT_EQ (row.Queries, core.MountPointQueries) << row.Path;
        }

        core.FailingMountPointQueries.insert (L"/srv/removable/inner");
        core.MountPointQueries.clear();
        EXPECT_FALSE (core.FilesystemSupportsLargeFiles (FilePath ("/srv/removable/inner/file")));
        EXPECT_EQ ((std::vector<std::wstring> { L"/srv/removable/inner", L"/srv/removable" }), core.MountPointQueries);
    }

    TEST (CoreFilesystemCommandsTest, UnixPermissionsNeedADevice)
    {
        TemporaryDirectory directory;
        std::ofstream (directory / "image") << std::string (4096, '\0');
        TableCore core;

        EXPECT_THROW (core.FilesystemSupportsUnixPermissions (DevicePath (directory / "image")), ParameterIncorrect);
        EXPECT_THROW (core.FilesystemSupportsUnixPermissions (DevicePath (directory / "missing")), SystemException);
    }
}
