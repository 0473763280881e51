#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/Process.h"
#include "platform/StringConverter.h"
#include "tests/core/OpenCoreLinux.h"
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

    TEST (CoreLinuxMountTableTest, DeviceGivenThroughALinkMatchesTheDeviceItLinksToAndTheLinkItself)
    {
        LoopDevice disk (16 << 20);
        Process::Execute ("mkfs.ext4", { "-q", "-F", "--", disk.GetPath() });

        TemporaryDirectory directory;
        const std::string root = Canonical (directory);
        const std::string ext4Directory = MakeDirectory (root + "/ext4");
        const std::string tmpfsDirectory = MakeDirectory (root + "/tmpfs");
        const std::string link = root + "/by-label";
        std::filesystem::create_symlink (disk.GetPath(), link);

        DirectoryMounts ext4Mounts (ext4Directory);
        DirectoryMounts tmpfsMounts (tmpfsDirectory);
        Process::Execute ("mount", { "-t", "ext4", "--", disk.GetPath(), ext4Directory });
        MountTmpfs (link, tmpfsDirectory);

        OpenCoreLinux core;
        const std::string ext4Entry = disk.GetPath() + " on " + ext4Directory + " (ext4)\n";
        const std::string tmpfsEntry = link + " on " + tmpfsDirectory + " (tmpfs)\n";

        EXPECT_EQ (ext4Entry + tmpfsEntry, Describe (core.GetMountedFilesystems (DevicePath (link))));
        EXPECT_EQ (ext4Entry, Describe (core.GetMountedFilesystems (DevicePath (disk.GetPath()))));
        EXPECT_EQ (tmpfsEntry, Describe (core.GetMountedFilesystems (DevicePath (link), DirectoryPath (tmpfsDirectory))));
        EXPECT_EQ (ext4Entry, Describe (core.GetMountedFilesystems (DevicePath(), DirectoryPath (ext4Directory))));
        EXPECT_EQ ("", Describe (core.GetMountedFilesystems (DevicePath (link), DirectoryPath (root))));
    }

    // The table writes a blank, a tab and a backslash of a name as \040, \011 and \134.
    TEST (CoreLinuxMountTableTest, EscapedCharactersOfTheTableAreDecoded)
    {
        OpenCoreLinux core;
        TemporaryDirectory directory;
        const std::string mountPoint = MakeDirectory (Canonical (directory) + "/mount point\twith\\escapes \xc3\xa9");
        const std::string deviceName = Canonical (directory) + "/volume one\ttwo\\three";

        DirectoryMounts mounts (mountPoint);
        MountTmpfs (deviceName, mountPoint);

        const std::string entry = deviceName + " on " + mountPoint + " (tmpfs)\n";
        EXPECT_EQ (entry, Describe (core.GetMountedFilesystems (DevicePath(), DirectoryPath (mountPoint))));
        EXPECT_EQ (entry, Describe (core.GetMountedFilesystems (DevicePath (deviceName))));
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
        EXPECT_EQ (deviceName + " on " + plainDirectory + " (tmpfs)\n", Describe (core.GetMountedFilesystems (DevicePath (deviceName))));
    }
}
