/*
 * Tests how the Unix core derives mount points from the VARNHOLDE_MOUNT_PREFIX and TMPDIR
 * variables and maps slots 1 to 64 to mount points and back. It also tests how the core answers
 * availability from the mounted filesystems recorded in TableCore. The DefaultMountPointTest
 * fixture builds a small tree under a temporary directory and points the prefix into it. The tree
 * holds real slot directories, a link to a directory outside, a dangling link, and a link to the
 * media directory. Those tests show that IsDefaultMountPoint decides on the text alone, resolving
 * neither links nor dot segments.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "tests/core/object/TableCore.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"

namespace Varnholde
{
    // The prefix and the temporary directory are read from the environment
    // on every call. The candidates "/media" and "/mnt" are judged in a
    // root directory of the test's own by the system tests.
    TEST (CoreMountPointsTest, ThePrefixVariableIsTakenAsItIsUnlessEmpty)
    {
        TableCore core;
        // Any non-empty value is returned unchanged: a trailing slash is kept, and a directory
        // that does not exist or a relative path is accepted.
        const struct { const char* Value; const char* Prefix; } rows[] = {
            { "/x", "/x" },
            { "/x/", "/x/" },
            { "/does/not/exist/v", "/does/not/exist/v" },
            { "relative", "relative" },
        };
        for (const auto& row : rows)
        {
            EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", row.Value);
            EXPECT_EQ (row.Prefix, core.GetDefaultMountPointPrefix());
        }

        std::string withoutVariable;
        {
            EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX");
            withoutVariable = core.GetDefaultMountPointPrefix();
        }
        // An empty value is treated like an unset one: both give the same non-empty default, which
        // was captured first with the variable unset.
        EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", "");
        EXPECT_FALSE (withoutVariable.empty());
        EXPECT_EQ (withoutVariable, core.GetDefaultMountPointPrefix());
    }

    TEST (CoreMountPointsTest, TheTemporaryDirectoryIsTmpdirEvenWhenEmpty)
    {
        TableCore core;
        {
            // With TMPDIR unset the answer is /tmp; once TMPDIR is set, its value is returned as
            // is, an empty string included.
            EnvironmentVariable temporary ("TMPDIR");
            EXPECT_EQ ("/tmp", core.GetTempDirectory());
        }
        const char* const values[] = { "", "/var/tmp/", "/t" };
        for (const char* value : values)
        {
            EnvironmentVariable temporary ("TMPDIR", value);
            EXPECT_EQ (value, core.GetTempDirectory());
        }
        EXPECT_EQ (".varnholde_aux_mnt", core.GetFuseMountDirPrefix());
    }

    TEST (CoreMountPointsTest, SlotsMapToThePrefixFollowedByTheirNumber)
    {
        TableCore core;
        // The decimal number is appended to the prefix text with no separator added: /x and 3 give
        // /x3, and /x/ and 3 give /x/3.
        const struct { const char* Prefix; VolumeSlotNumber Slot; const char* MountPoint; } rows[] = {
            { "/x", 1, "/x1" },
            { "/x", 3, "/x3" },
            { "/x", 64, "/x64" },
            { "/x/", 3, "/x/3" },
            { "/media/varnholde", 12, "/media/varnholde12" },
        };
        for (const auto& row : rows)
        {
            EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", row.Prefix);
            EXPECT_EQ (StringConverter::ToWide (row.MountPoint), std::wstring (core.SlotNumberToMountPoint (row.Slot)));
        }

        EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", "/x");
        // Slots 0, 65 and 0xFFFFFFFF lie outside 1 to 64 and throw ParameterIncorrect positioned
        // in CoreUnix::SlotNumberToMountPoint.
        for (VolumeSlotNumber slot : { 0u, 65u, 0xFFFFFFFFu })
            EXPECT_THROW_AT (core.SlotNumberToMountPoint (slot), ParameterIncorrect, "Varnholde::CoreUnix::SlotNumberToMountPoint");

        // Every valid slot survives the round trip to a mount point and back to the same number.
        for (VolumeSlotNumber slot = 1; slot <= 64; ++slot)
            EXPECT_EQ (slot, core.MountPointToSlotNumber (core.SlotNumberToMountPoint (slot)));
    }

    // Outside the prefix, or without a number to take, the first free slot
    // is the answer; a number that is taken is not checked against 1..64.
    TEST (CoreMountPointsTest, MountPointsMapBackToTheirTrailingNumber)
    {
        TableCore core;
        // Slot 1 is taken, so every fallback row below expects 2, the first free slot.
        core.AddMountedVolume (1, "/volumes/1");
        EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", "/x");

        // Digits right after the prefix are taken unchecked (99, 0), and so are trailing digits
        // deeper under it (/x/sub/7 gives 7). A trailing slash, letters after the digits, a number
        // too large, a path outside the prefix, or / give the fallback 2.
        const struct { const char* MountPoint; VolumeSlotNumber Slot; } rows[] = {
            { "/x3", 3 },
            { "/x99", 99 },
            { "/x0", 0 },
            { "/x64", 64 },
            { "/x/sub/7", 7 },
            { "/x", 2 },
            { "/x3/", 2 },
            { "/x12ab", 2 },
            { "/x99999999999", 2 },
            { "/elsewhere/7", 2 },
            { "/", 2 },
        };
        for (const auto& row : rows)
            EXPECT_EQ (row.Slot, core.MountPointToSlotNumber (DirectoryPath (row.MountPoint))) << row.MountPoint;
    }

    TEST (CoreMountPointsTest, AMountPointIsAvailableWhenNothingIsMountedOnIt)
    {
        TableCore core;
        // /dev/sdb1 is mounted twice, and its first entry, /srv/data, is the one
        // GetDeviceMountPoint is expected to return.
        core.AddMountedFilesystem ("/dev/sdb1", "/srv/data");
        core.AddMountedFilesystem ("/dev/sdb2", "/srv/more");
        core.AddMountedFilesystem ("/dev/sdb1", "/srv/again");

        // Only the exact mounted path is unavailable; a directory inside a mount point and a
        // directory that does not exist are both available.
        EXPECT_FALSE (core.IsMountPointAvailable (DirectoryPath ("/srv/data")));
        EXPECT_TRUE (core.IsMountPointAvailable (DirectoryPath ("/srv/data/inside")));
        EXPECT_TRUE (core.IsMountPointAvailable (DirectoryPath ("/no/such/directory")));

        EXPECT_EQ (StringConverter::ToWide ("/srv/data"), std::wstring (core.GetDeviceMountPoint (DevicePath ("/dev/sdb1"))));
        EXPECT_EQ (StringConverter::ToWide ("/srv/more"), std::wstring (core.GetDeviceMountPoint (DevicePath ("/dev/sdb2"))));
        // A device with no mount gives an empty path, not an error.
        EXPECT_EQ (std::wstring(), std::wstring (core.GetDeviceMountPoint (DevicePath ("/dev/sdb3"))));
    }

    // The directories that the mount flow may create and remove again.
    class DefaultMountPointTest : public ::testing::Test
    {
    protected:
        // Members are initialised in declaration order, so Directory exists before Prefix is built
        // from it, and Prefix is set before MountPrefix exports it. Reordering the fields would
        // read a member that is not yet built.
        DefaultMountPointTest () : Prefix (Directory / "media/varnholde"), MountPrefix ("VARNHOLDE_MOUNT_PREFIX", Prefix)
        {
            // The tree gives existing slots 1 and 64 and the siblings etc and elsewhere for escape
            // paths. varnholde5 links to elsewhere, varnholde6 links to the missing gone, and link
            // links to media.
            std::filesystem::create_directories (Directory / "media/varnholde1/inner");
            std::filesystem::create_directories (Directory / "media/varnholde64");
            std::filesystem::create_directories (Directory / "etc");
            std::filesystem::create_directories (Directory / "elsewhere");
            std::filesystem::create_directory_symlink (Directory / "elsewhere", Directory / "media/varnholde5");
            std::filesystem::create_directory_symlink (Directory / "gone", Directory / "media/varnholde6");
            std::filesystem::create_directory_symlink (Directory / "media", Directory / "link");
        }

        TemporaryDirectory Directory;
        const std::string Prefix;
        EnvironmentVariable MountPrefix;
        TableCore Core;
    };

    // Only the text decides: exactly a slot's own mount point under the
    // prefix, nothing resolved. What stands at such a name (a link, a file)
    // is judged where the directory is made or used.
    TEST_F (DefaultMountPointTest, OnlyThePrefixFollowedByASlotNumberCounts)
    {
        // Slot 2 has no directory, 5 is a link outside the tree and 6 a dangling link, yet all
        // three match. 007 fails because of its leading zeros, as do 0, 65, dot segments, a
        // trailing slash and any spelling through link.
        const struct { std::string MountPoint; bool Default; } rows[] = {
            { Prefix + "1", true },
            { Prefix + "2", true },
            { Prefix + "64", true },
            { Prefix + "5", true },
            { Prefix + "6", true },
            { Prefix + "0", false },
            { Prefix + "65", false },
            { Prefix + "007", false },
            { Prefix + "99999999999", false },
            { Prefix + "1/", false },
            { Directory / "media/./varnholde3", false },
            { Directory / "media/../media/varnholde3", false },
            { Directory / "link/varnholde3", false },
            { Prefix, false },
            { Prefix + "/", false },
            { Prefix + "1x", false },
            { Prefix + "x1", false },
            { Prefix + "-1", false },
            { Prefix + " 1", false },
            { Prefix + "1/inner", false },
            { Prefix + "1/..", false },
            { Prefix + "1/../../etc", false },
            { Prefix + "1/../varnholde2", false },
            { Directory / "elsewhere/varnholde1", false },
            { Directory / "varnholde1", false },
            { "/", false },
            { "", false },
        };
        for (const auto& row : rows)
            EXPECT_EQ (row.Default, Core.IsDefaultMountPoint (DirectoryPath (row.MountPoint))) << row.MountPoint;
    }

    TEST_F (DefaultMountPointTest, APrefixEndingInASlashTakesWholeNamesOfDigits)
    {
        // With the prefix media/, the slot name is the whole last element: media/7 matches,
        // media/varnholde7 does not, and media itself has no number.
        EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", Directory / "media/");
        EXPECT_TRUE (Core.IsDefaultMountPoint (DirectoryPath (Directory / "media/7")));
        EXPECT_FALSE (Core.IsDefaultMountPoint (DirectoryPath (Directory / "media/varnholde7")));
        EXPECT_FALSE (Core.IsDefaultMountPoint (DirectoryPath (Directory / "media")));
    }

    // A prefix through a link names its mount points through that link
    // alone; a relative prefix, which the working directory would decide,
    // names none.
    TEST_F (DefaultMountPointTest, NeitherThePrefixNorTheMountPointIsResolved)
    {
        {
            // The prefix spelled through link matches link/varnholde4 but not the same directory
            // spelled through media.
            EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", Directory / "link/varnholde");
            EXPECT_TRUE (Core.IsDefaultMountPoint (DirectoryPath (Directory / "link/varnholde4")));
            EXPECT_FALSE (Core.IsDefaultMountPoint (DirectoryPath (Prefix + "4")));
        }

        // Both answers are stored and the original working directory is restored before they are
        // checked; ASSERT_EQ stops the test if either chdir fails.
        const std::string workingDirectory = std::filesystem::current_path().string();
        ASSERT_EQ (0, chdir ((Directory / "media").c_str()));
        EnvironmentVariable prefix ("VARNHOLDE_MOUNT_PREFIX", "varnholde");
        // varnholde8 is textually the relative prefix followed by 8, yet it is expected not to
        // match.
        const bool relative = Core.IsDefaultMountPoint (DirectoryPath ("varnholde8"));
        const bool absolute = Core.IsDefaultMountPoint (DirectoryPath (Prefix + "8"));
        ASSERT_EQ (0, chdir (workingDirectory.c_str()));

        EXPECT_FALSE (relative);
        EXPECT_FALSE (absolute);
    }
}
