// Any user may make a mount whose source reads "/dev/loopN" (a FUSE mount
// named so), for the loop devices root will take next; here root-owned
// tmpfs mounts stand in for them, in a mount namespace of the test's own.
// Root's list and dismount know its volume's filesystem by the device's
// number and its mount's id: they show where it really is, take down
// that and nothing else, however the user swaps names in between.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/DirectoryMounts.h"
#include "tests/support/MountTable.h"
#include "tests/support/NameSwapper.h"
#include "tests/support/TestUser.h"

namespace Varnholde
{
    namespace
    {
        // Every loop device number the machine has now, and a few beyond.
        int CountLoopNumbers ()
        {
            int count = 16;
            for (const auto& entry : std::filesystem::directory_iterator ("/dev"))
            {
                const std::string name = entry.path().filename().string();
                if (name.compare (0, 4, "loop") == 0 && name.size() > 4 && name.find_first_not_of ("0123456789", 4) == std::string::npos)
                    count = std::max (count, std::stoi (name.substr (4)) + 9);
            }
            return count;
        }

        class CoreMountPlantedEntriesTest : public CoreMountTest
        {
        protected:
            CoreMountPlantedEntriesTest () : User ("planted entries"), Home (Volumes / "home")
            {
                SeeOwnVolumesOnly();
                // The user reaches its own directory in the test's.
                EXPECT_EQ (0, chmod (Volumes.GetPath().c_str(), 0711));
                std::filesystem::create_directory (Home);
                EXPECT_EQ (0, chown (Home.c_str(), User.Id, User.GroupId));
            }

            // Tmpfs mounts of the source text given (followed by the number
            // where asked), one per loop device number, in a new directory.
            void PlantMounts (const std::string& directory, const std::string& sourceStart, bool numbered)
            {
                std::filesystem::create_directory (directory);
                for (int number = 0; number < LoopNumbers; ++number)
                {
                    const std::string mountPoint = directory + "/m" + std::to_string (number);
                    std::filesystem::create_directory (mountPoint);
                    Planted.emplace_back (new DirectoryMounts (mountPoint));
                    Process::Execute ("mount", { "-t", "tmpfs", "-o", "size=64k", "--", sourceStart + (numbered ? std::to_string (number) : ""),
                        mountPoint });
                }
            }

            // Each planted mount still where it was put.
            void ExpectPlantedMounts (const std::string& directory) const
            {
                for (int number = 0; number < LoopNumbers; ++number)
                    EXPECT_TRUE (IsMountPoint (directory + "/m" + std::to_string (number))) << directory << " " << number;
            }

            TestUser User;
            const std::string Home;
            const int LoopNumbers = CountLoopNumbers();
            std::vector<std::unique_ptr<DirectoryMounts>> Planted;
        };
    }

    TEST_F (CoreMountPlantedEntriesTest, RootListsAndDismountsItsOwnVolumeAndNothingThatOnlyNamesItsDevice)
    {
        const std::string volume = CreateExt4Volume ("volume.img");

        // The user's decoys, ahead of root's volume in the table; another
        // user's mounts at the same names elsewhere, and a link of the
        // user's to them, which the user swaps with the decoys' directory.
        const std::string decoys = Home + "/decoys";
        const std::string others = Volumes / "others";
        PlantMounts (decoys, "/dev/loop", true);
        PlantMounts (others, "others", false);
        ASSERT_EQ (0, chown (decoys.c_str(), User.Id, User.GroupId));
        const std::string link = Home + "/elsewhere";
        std::filesystem::create_symlink (others, link);
        ASSERT_EQ (0, lchown (link.c_str(), User.Id, User.GroupId));

        NameSwapper swapper (User.Id, User.GroupId, decoys, link);
        for (int round = 0; round < 3; ++round)
        {
            const SharedPtr<VolumeInfo> mounted = Mount (volume, Password);
            const SharedPtr<VolumeInfo> listed = Listed (volume);
            ASSERT_TRUE (listed);
            EXPECT_EQ (Mounts.GetMountPrefix() + std::to_string (listed->SlotNumber), Narrow (listed->MountPoint));
            EXPECT_TRUE (IsMountPoint (Narrow (listed->MountPoint)));

            LinuxCore.DismountVolume (listed);
            EXPECT_FALSE (Listed (volume));
        }
        EXPECT_LT (0u, swapper.GetSwapCount());
        swapper.Stop();

        ExpectPlantedMounts (decoys);
        ExpectPlantedMounts (others);
        ExpectNothingLeft();
    }
}
