// The auto-mount command of the built program, mounting for real: the
// favourites of the test's own settings file, and device-hosted volumes on
// a loop device of the test's own. The device walk would reach every disk
// of the machine, so the test runs in a private mount namespace whose list
// of host devices ("/proc/partitions") names the test's devices only, by
// their full paths; the fixture dismounts whatever the program mounted.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/TestUser.h"
#include "tests/support/mount/BindMount.h"

namespace Varnholde
{
    namespace
    {
        const std::string WrongPasswordWarning = "Warning: Incorrect password or no Varnholde volume found.\n";

        class AutoMountCommandTest : public MountCommandTest
        {
        protected:
            // Home and devices beside the volume files: the temporary
            // directory of the mounts holds only what mounting leaves.
            AutoMountCommandTest () : Home (Volumes / "home"), HomeVariable ("HOME", Home)
            {
                std::filesystem::create_directory (Home);
            }

            // Favourites as the user writes them: the volume's path and,
            // unless empty, its mount directory.
            void WriteFavorites (const std::vector<std::pair<std::string, std::string>>& favorites) const
            {
                std::filesystem::create_directory (Home + "/.Varnholde");
                std::ofstream file (Home + "/.Varnholde/Favorite Volumes.xml");
                file << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Varnholde>\n\t<favorites>\n";
                for (const auto& favorite : favorites)
                    file << "\t\t<volume mountpoint=\"" << favorite.second << "\">" << favorite.first << "</volume>\n";
                file << "\t</favorites>\n</Varnholde>\n";
            }

            // A disk of two partitions, the second an ext4 volume of the
            // fixture's password, and a namespace whose host devices are the
            // disk and its partitions alone. Returns the volume's device.
            // Asked for, the first partition holds a volume of the same
            // password without a filesystem, as an interrupted creation leaves it.
            std::string PrepareDevices (bool firstPartitionWithoutFilesystem = false)
            {
                SeeOwnVolumesOnly();
                {
                    const EnvironmentVariable besideVolumes ("TMPDIR", Volumes.GetPath());
                    Disk.reset (new LoopDevice (32 << 20, 512, { { 2048, 16384 }, { 18432, 40960 } }));
                }

                const std::string volume = Disk->GetPartitionPath (2);
                TestVolumeSpec volumeSpec = NormalVolume();
                volumeSpec.Size = 0;
                CreateTestVolume (volume, volumeSpec);
                SharedPtr<VolumeInfo> mounted = Mount (volume, Password, true);
                MakeExt4 (mounted);
                Dismount (mounted);
                if (firstPartitionWithoutFilesystem)
                    CreateTestVolume (Disk->GetPartitionPath (1), volumeSpec);

                const std::string partitions = Volumes / "partitions";
                std::ofstream (partitions) << "major minor  #blocks  name\n\n"
                    << "   7        0      32768 " << Disk->GetPath() << "\n"
                    << "   7        1       8192 " << Disk->GetPartitionPath (1) << "\n"
                    << "   7        2      20480 " << volume << "\n";
                PartitionList.reset (new BindMount (partitions, "/proc/partitions", true));
                return volume;
            }

            // Whatever the program mounted from the test's devices goes before them.
            void TearDown () override
            {
                if (Disk)
                {
                    // Under their names, and under the test's own links to them.
                    VolumeInfoList volumes = OwnMountedVolumes();
                    for (const std::string& device : { Disk->GetPartitionPath (2), Disk->GetPartitionPath (1), Disk->GetPath() })
                    {
                        const VolumeInfoList mounted = LinuxCore.GetMountedVolumes (VolumePath (StringConverter::ToWide (device)));
                        volumes.insert (volumes.end(), mounted.begin(), mounted.end());
                    }
                    for (const SharedPtr<VolumeInfo>& volume : volumes)
                    {
                        try
                        {
                            LinuxCore.DismountVolume (volume, true, false);
                        }
                        catch (const std::exception& e)
                        {
                            ADD_FAILURE() << "dismount of " << Narrow (volume->Path) << ": " << e.what();
                        }
                    }
                    Mounts.ForceCleanup();
                }
                PartitionList.reset();
                Disk.reset();
            }

            // A run of the device walk that mounted the volume, and said so,
            // at the default mount directory of the first free slot.
            void ExpectMountedAtItsSlot (const ProgramRun& mount, const std::string& volume) const
            {
                EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
                ASSERT_TRUE (Listed (volume));
                EXPECT_EQ ("Volume \"" + volume + "\" has been mounted at " + SlotMountPointOf (volume) + " (slot "
                    + std::to_string (Listed (volume)->SlotNumber) + ").\n", mount.Output);
                EXPECT_EQ ("", mount.ErrorOutput);
                EXPECT_EQ (SlotMountPointOf (volume), MountPointOf (volume));
            }

            std::string MountPointOf (const std::string& volumePath) const
            {
                const SharedPtr<VolumeInfo> volume = Listed (volumePath);
                return volume ? Narrow (volume->MountPoint) : std::string ("(not mounted)");
            }

            // The default mount point of the slot the volume was given: the
            // first free one, which depends on what else the machine has mounted.
            std::string SlotMountPointOf (const std::string& volumePath) const
            {
                const SharedPtr<VolumeInfo> volume = Listed (volumePath);
                return volume ? Mounts.GetMountPrefix() + std::to_string (volume->SlotNumber) : std::string ("(not mounted)");
            }

            const std::string Home;
            EnvironmentVariable HomeVariable;
            std::unique_ptr<LoopDevice> Disk;
            std::unique_ptr<BindMount> PartitionList;
        };
    }

    TEST_F (AutoMountCommandTest, FavoritesAreMountedWhereTheyAskAndSkippedOnceMounted)
    {
        const std::string first = CreateProgramVolume ("first.img");
        const std::string second = CreateProgramVolume ("second.img");
        const std::string firstMountPoint = Mounts.GetMountDirectory() + "/first";
        const std::string secondMountPoint = Mounts.GetMountDirectory() + "/second";
        std::filesystem::create_directory (firstMountPoint);
        std::filesystem::create_directory (secondMountPoint);
        WriteFavorites ({ { first, firstMountPoint }, { second, secondMountPoint } });

        const ProgramRun mount = Run ({ "--non-interactive", "-v", "-p", Password, "--auto-mount=favorites" });
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        ASSERT_TRUE (Listed (first));
        ASSERT_TRUE (Listed (second));
        EXPECT_EQ ("Volume \"" + first + "\" has been mounted at " + firstMountPoint + " (slot " + std::to_string (Listed (first)->SlotNumber)
            + ").\nVolume \"" + second + "\" has been mounted at " + secondMountPoint + " (slot " + std::to_string (Listed (second)->SlotNumber)
            + ").\n", mount.Output);
        EXPECT_EQ ("", mount.ErrorOutput);
        EXPECT_EQ (firstMountPoint, MountPointOf (first));
        EXPECT_EQ (secondMountPoint, MountPointOf (second));

        // Mounted where they ask: nothing to do and nothing said. Elsewhere: said.
        const ProgramRun again = Run ({ "--non-interactive", "-v", "-p", Password, "--auto-mount=favorites" });
        EXPECT_EQ (0, again.ExitCode) << again.ErrorOutput;
        EXPECT_EQ ("", again.Output + again.ErrorOutput);

        WriteFavorites ({ { first, Mounts.GetMountDirectory() + "/elsewhere" } });
        const ProgramRun elsewhere = Run ({ "--non-interactive", "-p", Password, "--auto-mount=favorites" });
        EXPECT_EQ (0, elsewhere.ExitCode) << elsewhere.ErrorOutput;
        EXPECT_EQ ("The volume \"" + first + "\" is already mounted, in slot " + std::to_string (Listed (first)->SlotNumber) + " at "
            + firstMountPoint + ".\n", elsewhere.Output);
    }

    // A favourite without a mount directory is attached without a
    // filesystem; the next one, which names its directory, still gets its
    // filesystem mounted there.
    TEST_F (AutoMountCommandTest, AFavoriteWithoutMountDirectoryLeavesTheNextOneItsFilesystem)
    {
        const std::string attached = CreateProgramVolume ("attached.img");
        const std::string mounted = CreateProgramVolume ("mounted.img");
        const std::string mountPoint = Mounts.GetMountDirectory() + "/mounted";
        std::filesystem::create_directory (mountPoint);
        WriteFavorites ({ { attached, "" }, { mounted, mountPoint } });

        const ProgramRun run = Run ({ "--non-interactive", "-p", Password, "--auto-mount=favorites" });
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_EQ ("", MountPointOf (attached));
        EXPECT_EQ (mountPoint, MountPointOf (mounted));
    }

    // A favourite mounted under another name is mounted: passed over as
    // one named as it was mounted, and the favourites after it are mounted.
    TEST_F (AutoMountCommandTest, AFavoriteMountedUnderAnotherNameIsPassedOver)
    {
        const std::string first = CreateProgramVolume ("first.img");
        const std::string second = CreateProgramVolume ("second.img");
        const std::string firstLink = Volumes / "first-link.img";
        ASSERT_EQ (0, symlink (first.c_str(), firstLink.c_str()));
        const std::string firstMountPoint = Mounts.GetMountDirectory() + "/first";
        const std::string secondMountPoint = Mounts.GetMountDirectory() + "/second";
        std::filesystem::create_directory (firstMountPoint);
        std::filesystem::create_directory (secondMountPoint);
        ASSERT_EQ (0, Run ({ "--non-interactive", "-p", Password, "--protect-hidden=no", first, firstMountPoint }).ExitCode);
        WriteFavorites ({ { firstLink, firstMountPoint }, { second, secondMountPoint } });

        const ProgramRun run = Run ({ "--non-interactive", "-p", Password, "--auto-mount=favorites" });
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_EQ ("", run.Output + run.ErrorOutput);
        EXPECT_EQ (firstMountPoint, MountPointOf (first));
        EXPECT_EQ (secondMountPoint, MountPointOf (second));
        EXPECT_EQ (2u, OwnMountedVolumes().size());
    }

    TEST_F (AutoMountCommandTest, FavoriteAtATerminalAsksForThePasswordItNeeds)
    {
        const std::string volume = CreateProgramVolume ("favourite.img");
        const std::string mountPoint = Mounts.GetMountDirectory() + "/favourite";
        std::filesystem::create_directory (mountPoint);
        WriteFavorites ({ { volume, mountPoint } });

        TerminalSession terminal;
        terminal.Start ({ ProgramPath(), "--protect-hidden=no", "--auto-mount=favorites" });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password for " + volume + ": "));
        terminal.SendLine (Password);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]: "));
        terminal.SendLine ("");
        EXPECT_EQ (0, terminal.WaitForExit());
        EXPECT_EQ (std::string::npos, terminal.Screen().find (Password));
        EXPECT_EQ (mountPoint, MountPointOf (volume));
    }

    TEST_F (AutoMountCommandTest, ScriptMountsTheDeviceVolumeOrFailsWithStatusOne)
    {
        const std::string volume = PrepareDevices();

        const ProgramRun wrong = Run ({ "--non-interactive", "-p", "not the password", "--auto-mount=devices" });
        EXPECT_EQ (1, wrong.ExitCode);
        EXPECT_EQ ("", wrong.Output);
        EXPECT_EQ (WrongPasswordWarning, wrong.ErrorOutput);
        EXPECT_FALSE (Listed (volume));

        ExpectMountedAtItsSlot (Run ({ "--non-interactive", "-v", "-p", Password, "--auto-mount=devices" }), volume);
        EXPECT_FALSE (Listed (Disk->GetPath()));
        EXPECT_FALSE (Listed (Disk->GetPartitionPath (1)));

        // The mounted volume is passed over; nothing else opens.
        const ProgramRun again = Run ({ "--non-interactive", "-p", Password, "--auto-mount=devices" });
        EXPECT_EQ (1, again.ExitCode);
        EXPECT_EQ (WrongPasswordWarning, again.ErrorOutput);
    }

    // A volume that opens but whose filesystem does not mount is passed over
    // in silence, and the walk goes on to the devices after it.
    TEST_F (AutoMountCommandTest, AVolumeWhoseFilesystemDoesNotMountIsPassedOver)
    {
        const std::string volume = PrepareDevices (true);

        ExpectMountedAtItsSlot (Run ({ "--non-interactive", "-v", "-p", Password, "--auto-mount=devices" }), volume);
        EXPECT_FALSE (Listed (Disk->GetPartitionPath (1)));
    }

    // A device mounted under another name, a link to it as in
    // /dev/disk/by-id, is passed over as one mounted under its own.
    TEST_F (AutoMountCommandTest, ADeviceMountedUnderAnotherNameIsPassedOver)
    {
        const std::string volume = PrepareDevices();
        const std::string link = Volumes / "device-link";
        ASSERT_EQ (0, symlink (volume.c_str(), link.c_str()));
        ASSERT_EQ (0, Run ({ "--non-interactive", "-p", Password, "--protect-hidden=no", "--filesystem=none", link }).ExitCode);

        const ProgramRun run = Run ({ "--non-interactive", "-p", Password, "--auto-mount=devices" });
        EXPECT_EQ (1, run.ExitCode);
        EXPECT_EQ ("", run.Output);
        EXPECT_EQ (WrongPasswordWarning, run.ErrorOutput);
        EXPECT_FALSE (Listed (volume));
        EXPECT_TRUE (Listed (link));
    }

    TEST_F (AutoMountCommandTest, DevicesAtATerminalAskForThePasswordAgainAfterAWrongOne)
    {
        const std::string volume = PrepareDevices();

        TerminalSession terminal;
        terminal.Start ({ ProgramPath(), "--auto-mount=devices" });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password: "));
        terminal.SendLine ("not the password");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]: "));
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen (WrongPasswordWarning + "Enter password: "));
        terminal.SendLine (Password);
        EXPECT_EQ (0, terminal.WaitForExit());

        const std::string screen = terminal.Screen();
        EXPECT_EQ (std::string::npos, screen.find (Password));
        // The keyfiles were answered once.
        const size_t keyfilePrompt = screen.find ("Enter keyfile");
        EXPECT_EQ (std::string::npos, screen.find ("Enter keyfile", keyfilePrompt + 1)) << screen;
        EXPECT_EQ (SlotMountPointOf (volume), MountPointOf (volume));
    }

    // A user whom sudo refuses hears that, not that the password was wrong.
    TEST_F (AutoMountCommandTest, ScriptOfAUserWithoutAdministratorRightsIsToldSo)
    {
        PrepareDevices();
        TestUser user ("password of a user without sudo 7");

        const ProgramRun refused = RunAs (user.Name, { "--non-interactive", "-p", Password, "--auto-mount=devices" });
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("Error: Failed to obtain administrator privileges: sudo needs a password, which cannot be asked for with --non-interactive.\n", refused.ErrorOutput);
    }
}
