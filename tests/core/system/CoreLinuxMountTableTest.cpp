#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "tests/core/system/OpenCoreLinux.h"
#include "tests/support/DirectoryMounts.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    namespace
    {
        // The table names the canonical directory.
        std::string Canonical (const TemporaryDirectory& directory)
        {
            return std::filesystem::canonical (directory.GetPath()).string();
        }

        std::string MakeDirectory (const std::string& path)
        {
            std::filesystem::create_directory (path);
            return path;
        }

        // A tmpfs takes any text as the name of its device.
        void MountTmpfs (const std::string& deviceName, const std::string& directory)
        {
            Process::Execute ("mount", { "-t", "tmpfs", "-o", "size=64k", "--", deviceName, directory });
        }

        std::string Describe (const MountedFilesystemList& mountedFilesystems)
        {
            std::string text;
            for (const SharedPtr<MountedFilesystem>& mountedFilesystem : mountedFilesystems)
            {
                text += static_cast<std::string> (mountedFilesystem->Device) + " on " + static_cast<std::string> (mountedFilesystem->MountPoint)
                    + " (" + mountedFilesystem->Type + ")\n";
            }
            return text;
        }
    }

    // Anyone may mount a filesystem whose source reads "/dev/loopN" (a
    // FUSE mount of a user's, here a tmpfs): a device's filesystems are the
    // ones mounted from its number, whatever the source texts say. A device
    // given through a link is the device it leads to.
    TEST (CoreLinuxMountTableTest, ADeviceIsFoundByItsNumberNeverByTheTableText)
    {
        LoopDevice disk (16 << 20);
        Process::Execute ("mkfs.ext4", { "-q", "-F", "--", disk.GetPath() });

        TemporaryDirectory directory;
        const std::string root = Canonical (directory);
        const std::string ext4Directory = MakeDirectory (root + "/ext4");
        const std::string plantedDirectory = MakeDirectory (root + "/planted");
        const std::string linkNamedDirectory = MakeDirectory (root + "/link-named");
        const std::string link = root + "/by-label";
        std::filesystem::create_symlink (disk.GetPath(), link);

        DirectoryMounts ext4Mounts (ext4Directory);
        DirectoryMounts plantedMounts (plantedDirectory);
        DirectoryMounts linkNamedMounts (linkNamedDirectory);
        MountTmpfs (disk.GetPath(), plantedDirectory);
        Process::Execute ("mount", { "-t", "ext4", "--", disk.GetPath(), ext4Directory });
        MountTmpfs (link, linkNamedDirectory);

        OpenCoreLinux core;
        const std::string ext4Entry = disk.GetPath() + " on " + ext4Directory + " (ext4)\n";
        EXPECT_EQ (ext4Entry, Describe (core.GetMountedFilesystems (DevicePath (link))));
        EXPECT_EQ (ext4Entry, Describe (core.GetMountedFilesystems (DevicePath (disk.GetPath()))));
        EXPECT_EQ ("", Describe (core.GetMountedFilesystems (DevicePath (disk.GetPath()), DirectoryPath (plantedDirectory))));
        EXPECT_EQ ("", Describe (core.GetMountedFilesystems (DevicePath (link), DirectoryPath (root))));
        EXPECT_EQ (ext4Entry, Describe (core.GetMountedFilesystems (DevicePath(), DirectoryPath (ext4Directory))));
        EXPECT_EQ (disk.GetPath() + " on " + plantedDirectory + " (tmpfs)\n",
            Describe (core.GetMountedFilesystems (DevicePath(), DirectoryPath (plantedDirectory))));
        EXPECT_EQ (ext4Directory, static_cast<std::string> (core.GetDeviceMountPoint (DevicePath (link))));

        // The id by which the mount is known again at its mount point.
        const MountedFilesystemList ext4 = core.GetMountedFilesystems (DevicePath (disk.GetPath()));
        ASSERT_EQ (1u, ext4.size());
        struct statx status;
        ASSERT_EQ (0, statx (AT_FDCWD, ext4Directory.c_str(), 0, STATX_MNT_ID, &status));
        EXPECT_EQ (status.stx_mnt_id, static_cast<uint64_t> (ext4.front()->MountId));
    }

    // The table writes a blank, a tab and a backslash of a name as \040, \011
    // and \134. A name that is no device names no device's filesystem.
    TEST (CoreLinuxMountTableTest, EscapedCharactersOfTheTableAreDecoded)
    {
        OpenCoreLinux core;
        TemporaryDirectory directory;
        const std::string mountPoint = MakeDirectory (Canonical (directory) + "/mount point\twith\\escapes \xc3\xa9");
        const std::string deviceName = Canonical (directory) + "/volume one\ttwo\\three";

        DirectoryMounts mounts (mountPoint);
        MountTmpfs (deviceName, mountPoint);

        EXPECT_EQ (deviceName + " on " + mountPoint + " (tmpfs)\n", Describe (core.GetMountedFilesystems (DevicePath(), DirectoryPath (mountPoint))));
        EXPECT_EQ ("", Describe (core.GetMountedFilesystems (DevicePath (deviceName))));
    }

    // A mount point in another encoding (a Latin-1 name under UTF-8) has no
    // wide form; it must not hide the rest of the table.
    TEST (CoreLinuxMountTableTest, EntryWithoutAWideFormIsLeftOutAndTheOthersAreListed)
    {
        OpenCoreLinux core;
        const std::string latin1Name = "caf\xe9";
        if (!StringConverter::ToWide (latin1Name, true).empty())
            GTEST_SKIP() << "the locale of this process decodes Latin-1 text";

        TemporaryDirectory directory;
        const std::string latin1Directory = MakeDirectory (Canonical (directory) + "/" + latin1Name);
        const std::string plainDirectory = MakeDirectory (Canonical (directory) + "/plain");
        const std::string deviceName = Canonical (directory) + "/volume";

        DirectoryMounts latin1Mounts (latin1Directory);
        DirectoryMounts plainMounts (plainDirectory);
        MountTmpfs (deviceName, latin1Directory);
        MountTmpfs (deviceName, plainDirectory);

        EXPECT_NO_THROW (core.GetMountedFilesystems());
        EXPECT_EQ (deviceName + " on " + plainDirectory + " (tmpfs)\n", Describe (core.GetMountedFilesystems (DevicePath(), DirectoryPath (plainDirectory))));
    }
}
