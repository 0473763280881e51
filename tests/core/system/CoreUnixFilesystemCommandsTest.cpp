/*
 * Tests the Unix filesystem operations of the core against real loop devices and mounts. UnixCore
 * opens the protected CoreUnix members to the tests. The fixture gives each test a fresh 16 MiB
 * (16 << 20 bytes) ext4 loop device and a mount point named "mount point", with a DirectoryMounts
 * for it. Results are checked against /proc/self/mounts, the files left on the device, device
 * sizes, boot-sector signatures, file ownership, a real fsck run through a substitute xterm, and
 * the mount point prefix a forked child chooses inside a chroot. The last test checks that a
 * hidden volume's password change is refused and leaves the disk unchanged.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreExceptions.h"
#include "platform/Process.h"
#include "tests/core/system/OpenCoreLinux.h"
#include "tests/support/ChildWait.h"
#include "tests/support/DirectoryMounts.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/StandInProgram.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // The Linux core with the Unix operations of this file open to tests.
        class UnixCore : public OpenCoreLinux
        {
        public:
            using CoreUnix::FilesystemSupportsUnixPermissions;
            using CoreUnix::GetDefaultMountPointPrefix;

            // The Unix mount itself, without the Linux core's owner options.
            void MountAsUnix (const DevicePath& device, const DirectoryPath& mountPoint, const std::string& type, bool readOnly,
                const std::string& options) const
            {
                // Naming CoreUnix explicitly calls that class's own MountFilesystem, even if the
                // Linux core overrides it.
                CoreUnix::MountFilesystem (device, mountPoint, type, readOnly, options);
            }
        };

        // The options of the mount on the directory, from the kernel's
        // table, which writes a blank in a path as "\040".
        std::string MountOptionsOf (const std::string& mountPoint)
        {
            // Only blanks are rewritten, which covers the fixture's directory name "mount point".
            std::string escaped;
            for (char c : mountPoint)
                escaped += c == ' ' ? std::string ("\\040") : std::string (1, c);

            std::ifstream table ("/proc/self/mounts");
            std::string device, directory, type, options, rest;
            // Each entry gives device, directory, type and options as its first four fields;
            // getline drops the rest so the next read starts on the next entry. For example,
            // "/dev/loop3 /t/mount\040point ext4 rw,noatime 0 0" yields "rw,noatime" when the
            // directory matches.
            while (table >> device >> directory >> type >> options && std::getline (table, rest))
            {
                if (directory == escaped)
                    return options;
            }
            // The result is empty when nothing is mounted there, so the find calls return npos and
            // the option checks fail.
            return std::string();
        }

        std::string ReadFile (const std::string& path)
        {
            std::ifstream file (path);
            // Reads the whole file; a file that cannot be opened gives an empty string, which none
            // of the checks accept.
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }
    }

    class CoreUnixFilesystemCommandsTest : public ::testing::Test
    {
    protected:
        // Members are built in declaration order, so Directory exists before MountPoint is formed
        // from it, and mkfs runs on a loop device that already exists.
        CoreUnixFilesystemCommandsTest () : Disk (16 << 20), MountPoint (Directory / "mount point"), Mounts (MountPoint)
        {
            std::filesystem::create_directory (MountPoint);
            Process::Execute ("mkfs.ext4", { "-q", "-F", "--", Disk.GetPath() });
        }

        LoopDevice Disk;
        TemporaryDirectory Directory;
        const std::string MountPoint;
        // It is declared after Disk and Directory, so it is destroyed before them, in reverse
        // order.
        DirectoryMounts Mounts;
        UnixCore Core;
    };

    TEST_F (CoreUnixFilesystemCommandsTest, AnExt4FilesystemIsMountedAndDismountedForReal)
    {
        const DevicePath device (Disk.GetPath());
        const DirectoryPath mountPoint (MountPoint);
        // The fresh directory must be free before anything is mounted on it.
        ASSERT_TRUE (Core.IsMountPointAvailable (mountPoint));

        Core.MountAsUnix (device, mountPoint, "ext4", false, "noatime");
        EXPECT_FALSE (Core.IsMountPointAvailable (mountPoint));
        // Looking the device up in the mount table gives the same directory back.
        EXPECT_EQ (std::wstring (mountPoint), std::wstring (Core.GetDeviceMountPoint (device)));
        EXPECT_NE (std::string::npos, MountOptionsOf (MountPoint).find ("noatime"));
        // Position 0 means the option list begins with rw, the read-write mount requested.
        EXPECT_EQ (0, MountOptionsOf (MountPoint).find ("rw"));
        std::ofstream (MountPoint + "/file") << "data";
        EXPECT_TRUE (Core.FilesystemSupportsLargeFiles (FilePath (MountPoint + "/file")));

        // A second mount on an occupied point is refused by MountFilesystem itself.
        EXPECT_THROW_AT (Core.MountAsUnix (device, mountPoint, "ext4", false, ""), MountPointUnavailable, "Varnholde::CoreUnix::MountFilesystem");

        Core.DismountFilesystem (mountPoint, false);
        EXPECT_TRUE (Core.IsMountPointAvailable (mountPoint));
        EXPECT_EQ (std::wstring(), std::wstring (Core.GetDeviceMountPoint (device)));
        // The file was written into the mounted ext4, so once unmounted, the bare directory no
        // longer shows it.
        EXPECT_FALSE (std::filesystem::exists (MountPoint + "/file"));

        // Read-only, the type left to mount; the file written before is there.
        Core.MountAsUnix (device, mountPoint, "", true, "");
        // This time the option list begins with ro.
        EXPECT_EQ (0, MountOptionsOf (MountPoint).find ("ro"));
        EXPECT_EQ ("data", ReadFile (MountPoint + "/file"));
        // Writing fails on the read-only mount, so the stream tests false.
        EXPECT_FALSE (std::ofstream (MountPoint + "/other") << "x");
        Core.DismountFilesystem (mountPoint, true);
        EXPECT_TRUE (Core.IsMountPointAvailable (mountPoint));
    }

    // The root directory is never asked about: a path whose only mount
    // point above it is "/" can hold large files.
    TEST_F (CoreUnixFilesystemCommandsTest, LargeFilesBelowTheRootAlone)
    {
        // Neither path exists, and with "/" the only mount above them the answer is still true.
        EXPECT_TRUE (Core.FilesystemSupportsLargeFiles (FilePath ("/no such directory/file")));
        EXPECT_TRUE (Core.FilesystemSupportsLargeFiles (FilePath (Directory / "file")));
    }

    // The check runs the real fsck: the terminal is a stand-in that runs
    // what it is given and keeps its output. The filesystem is unmounted
    // first and stays so.
    TEST_F (CoreUnixFilesystemCommandsTest, TheCheckRunsFsckOnTheUnmountedDevice)
    {
        Core.MountAsUnix (DevicePath (Disk.GetPath()), DirectoryPath (MountPoint), "ext4", false, "");
        // The script drops its first three arguments, runs the rest with all output written to a
        // file named output in the directory of $0, and exits 0 whatever the command returned.
        StandInProgram xterm ("xterm", "shift 3; \"$@\" > \"${0%/*}/output\" 2>&1; exit 0");

        SharedPtr<VolumeInfo> volume (new VolumeInfo);
        volume->VirtualDevice = DevicePath (Disk.GetPath());
        volume->MountPoint = DirectoryPath (MountPoint);
        Core.CheckFilesystem (volume, false);

        const std::string output = ReadFile (xterm.GetDirectory() + "/output");
        // Both fsck's clean report for the device and the [Done] text must appear in the captured
        // output, which is printed on failure.
        EXPECT_NE (std::string::npos, output.find (Disk.GetPath() + ": clean")) << output;
        EXPECT_NE (std::string::npos, output.find ("[Done]")) << output;
        // Afterwards the mount point is free, so the check did not leave the filesystem mounted.
        EXPECT_TRUE (Core.IsMountPointAvailable (DirectoryPath (MountPoint)));
    }

    TEST (CoreUnixDeviceTest, SizesAndSectorSizesOfDevices)
    {
        UnixCore core;
        for (uint32 sectorSize : { 512u, 4096u })
        {
            // The device is 8 MiB each time; only the sector size changes between the two passes.
            LoopDevice disk (8 << 20, sectorSize);
            EXPECT_EQ (sectorSize, core.GetDeviceSectorSize (DevicePath (disk.GetPath())));
            EXPECT_EQ (uint64 (8 << 20), core.GetDeviceSize (DevicePath (disk.GetPath())));
        }
    }

    // Filesystems without Unix owners are told by their boot sectors, in
    // the device's first sector whatever its size.
    TEST (CoreUnixDeviceTest, UnixPermissionsAreMissingOnNtfsFatAndExfat)
    {
        // Each row writes one signature at one offset. Recognition depends on the offset: text at
        // offset 3 for exFAT and NTFS, 54 or 82 for FAT. "FAT" alone at 54 counts, the same text
        // at 55 does not, and the three letters "NTF" at 3 are not taken as NTFS.
        const struct { const char* Case; off_t Offset; std::string Signature; bool Supported; } rows[] = {
            { "exFAT", 3, "EXFAT   ", false },
            { "NTFS", 3, "NTFS    ", false },
            { "FAT12 or FAT16", 54, "FAT16   ", false },
            { "FAT without a number", 54, "FAT", false },
            { "FAT32", 82, "FAT32   ", false },
            { "zeros", 0, "", true },
            { "FAT32 at the FAT16 place is FAT too", 54, "FAT32", false },
            { "FAT at another place", 55, "FAT", true },
            { "NTF", 3, "NTF", true },
        };

        UnixCore core;
        for (uint32 sectorSize : { 512u, 4096u })
        {
            for (const auto& row : rows)
            {
                // A fresh device for each row means no signature from an earlier row remains.
                LoopDevice disk (1 << 20, sectorSize);
                WriteToDevice (disk.GetPath(), row.Offset, row.Signature);
                // The message names the case and the sector size, so a failure shows which pair it
                // was.
                EXPECT_EQ (row.Supported, core.FilesystemSupportsUnixPermissions (DevicePath (disk.GetPath()))) << row.Case << ", " << sectorSize;
            }
        }

        LoopDevice disk (1 << 20);
        Process::Execute ("mkfs.ext4", { "-q", "-F", "--", disk.GetPath() });
        // A real ext4 filesystem reports Unix permissions as supported.
        EXPECT_TRUE (core.FilesystemSupportsUnixPermissions (DevicePath (disk.GetPath())));
    }

    TEST (CoreUnixDeviceTest, OwnershipGoesToTheUserAndTheGroupStays)
    {
        TemporaryDirectory directory;
        const std::string file = directory / "file";
        std::ofstream (file) << "x";
        // Owner 0 and group 4321 are set first, so a change of owner to 1234 and any change of
        // group would both show.
        ASSERT_EQ (0, chown (file.c_str(), 0, 4321));

        UnixCore core;
        core.SetFileOwner (FilesystemPath (file), UserId (1234));

        struct stat status;
        ASSERT_EQ (0, stat (file.c_str(), &status));
        EXPECT_EQ (1234u, status.st_uid);
        EXPECT_EQ (4321u, status.st_gid);
    }

    // The candidates "/media" and "/mnt" judged in a root directory of the
    // test's own: a child process changes its root to it and reports the prefix.
    class CoreUnixPrefixTest : public ::testing::Test
    {
    protected:
        // The one-argument EnvironmentVariable, used the same way for TMPDIR below, leaves
        // VARNHOLDE_MOUNT_PREFIX unset for the whole test.
        CoreUnixPrefixTest () : Prefix ("VARNHOLDE_MOUNT_PREFIX") { }

        std::string PrefixUnder (const std::string& root)
        {
            int channel[2];
            // O_CLOEXEC keeps the pipe out of any program that is executed.
            if (pipe2 (channel, O_CLOEXEC) != 0)
                throw std::runtime_error ("pipe");

            const pid_t child = fork();
            if (child == 0)
            {
                // chroot needs privilege; if it or chdir fails, the child reports "(chroot
                // failed)", which matches no expected prefix, so the row fails visibly.
                std::string prefix = chroot (root.c_str()) == 0 && chdir ("/") == 0 ? Core.GetDefaultMountPointPrefix() : "(chroot failed)";
                (void) !write (channel[1], prefix.data(), prefix.size());
                // _exit ends the child without running atexit handlers or static destructors, so
                // the test state it inherited is not torn down twice.
                _exit (0);
            }
            // The parent closes its copy of the write end so that read returns 0 once the child's
            // copy closes at exit.
            close (channel[1]);

            std::string prefix;
            pollfd ready { channel[0], POLLIN, 0 };
            char buffer[256];
            ssize_t count;
            // Reading stops at end of file, on a read error, or when poll sees nothing for ten
            // seconds; each pass appends what arrived, since the answer may come in pieces.
            while (poll (&ready, 1, 10000) == 1 && (count = read (channel[0], buffer, sizeof (buffer))) > 0)
                prefix.append (buffer, static_cast<size_t> (count));
            close (channel[0]);

            // The child ends right after its answer; ten seconds is a bound, not a pace.
            if (WaitForChildOrKill (child, 10000) == -1)
                ADD_FAILURE() << "the child did not end";
            return prefix;
        }

        EnvironmentVariable Prefix;
        UnixCore Core;
    };

    TEST_F (CoreUnixPrefixTest, TheFirstCandidateThatIsADirectoryIsTaken)
    {
        const struct
        {
            const char* Case;
            std::vector<std::string> Directories;
            std::vector<std::string> Files;
            const char* TemporaryDirectory;     // nullptr: TMPDIR unset
            const char* Prefix;
        } rows[] = {
            { "/media and /mnt", { "media", "mnt" }, {}, nullptr, "/media/varnholde" },
            { "/mnt alone", { "mnt" }, {}, nullptr, "/mnt/varnholde" },
            { "neither", {}, {}, nullptr, "/tmp/varnholde_mnt" },
            { "neither, TMPDIR set", {}, {}, "/var/tmp", "/var/tmp/varnholde_mnt" },
            { "neither, TMPDIR empty", {}, {}, "", "/varnholde_mnt" },
            { "files of those names", {}, { "media", "mnt" }, nullptr, "/tmp/varnholde_mnt" },
            { "a link to a directory counts", { "elsewhere" }, {}, nullptr, "/media/varnholde" },
        };

        for (const auto& row : rows)
        {
            TemporaryDirectory root;
            for (const std::string& directory : row.Directories)
                std::filesystem::create_directory (root / directory);
            for (const std::string& file : row.Files)
                std::ofstream (root / file) << "x";
            // Here media is a link to /elsewhere, which inside the chroot resolves to the root's
            // own elsewhere directory, so /media still counts as a directory.
            if (std::string (row.Case) == "a link to a directory counts")
                std::filesystem::create_directory_symlink ("/elsewhere", root / "media");

            // TMPDIR is set to the row's value, empty included, or unset for nullptr; the object
            // lasts only for this iteration.
            std::unique_ptr<EnvironmentVariable> temporary (row.TemporaryDirectory
                ? new EnvironmentVariable ("TMPDIR", row.TemporaryDirectory) : new EnvironmentVariable ("TMPDIR"));
            // For example, with neither candidate present, an unset TMPDIR gives
            // /tmp/varnholde_mnt, while an empty one gives /varnholde_mnt.
            EXPECT_EQ (row.Prefix, PrefixUnder (root.GetPath())) << row.Case;
        }
    }

    // A hidden volume inside an encrypted system drive, opened through its
    // device, must have its password changed with the system drive.
    TEST (CoreUnixDeviceTest, AHiddenVolumeOfAnEncryptedSystemKeepsItsPassword)
    {
        LoopDevice disk (2 << 20);
        {
            // The inner block ends before the disk is read back, so host is destroyed first.
            VolumeHost host (disk.GetPath());
            HeaderFields fields;
            fields.DataKey = Bytes (64, 0x5a);
            fields.EncryptedAreaStart = 1 << 20;
            // 1 << 20 puts the area at 1 MiB, and 512 << 10 makes it 512 KiB long, inside the 2
            // MiB disk.
            fields.VolumeDataSize = fields.EncryptedAreaLength = fields.HiddenVolumeDataSize = 512 << 10;
            fields.Flags = 1;
            host.WriteHeader (65536, fields, 65536, "hidden", Pkcs5HmacWhirlpool(), GOST(), Bytes (64, 0x33));
        }
        // The whole 2 MiB image is read before the attempt.
        const Bytes before = VolumeHost (disk.GetPath()).Read (0, 2 << 20);

        UnixCore core;
        const SharedPtr<VolumePath> path (new VolumePath (FilesystemPath (disk.GetPath())));
        const SharedPtr<Volume> volume = core.OpenVolume (path, false, PasswordOf ("hidden"), SharedPtr<KeyfileList>());
        // The password opens the hidden volume, not an outer one.
        ASSERT_EQ (VolumeType::Hidden, volume->GetType());
        EXPECT_THROW_AT (core.ChangePassword (volume, PasswordOf ("new"), SharedPtr<KeyfileList>()), EncryptedSystemRequired,
            "Varnholde::CoreBase::ChangePassword");

        // Comparing the images as hex gives readable output on failure; any write to the disk
        // would change it.
        EXPECT_EQ (ToHex (before), ToHex (VolumeHost (disk.GetPath()).Read (0, 2 << 20)));
    }
}
