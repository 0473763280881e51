// A device the service lends a user (a volume's loop device, for the
// user's mkfs) is given back, owner, group and mode, on every way the lend
// can end, before the device can serve another volume; and a node that a
// user still owns is given back to root before a volume is bound to it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/mount/AttachedLoopDevice.h"
#include "tests/core/service/ElevatedServiceFixture.h"
#include "tests/support/mount/VolumeProcesses.h"

namespace Varnholde
{
    namespace
    {
        struct NodeState
        {
            uid_t Owner;
            gid_t Group;
            mode_t Mode;
        };

        // Reads the node with stat and keeps only the low twelve mode bits (permissions plus
        // setuid, setgid and sticky), so the block-device type bits never enter a comparison; if
        // stat fails, the zero-initialised status gives owner 0, group 0 and mode 0.
        NodeState StateOf (const std::string& node)
        {
            struct stat status {};
            stat (node.c_str(), &status);
            return { status.st_uid, status.st_gid, status.st_mode & 07777 };
        }

        class LentDeviceTest : public ElevatedServiceFixture
        {
        protected:
            LentDeviceTest ()
            {
                // The home directory is made and handed to the user before the volume is created
                // inside it and handed over in turn, so the image and its folder are both the
                // user's.
                const std::string home = Volumes / "home";
                std::filesystem::create_directory (home);
                GiveToUser (home);
                Volume = CreateVolume ("home/volume.img");
                GiveToUser (Volume);
                Allow (true);
            }

            // The lend made as the user and ended as asked; the device lent,
            // its state before, and the owner it had while lent.
            void Lend (const std::string& ending, std::string& device, NodeState& before, uid_t& lentTo)
            {
                // The password goes on standard input; exactly two lines must come back, the
                // lend's report and then "ended".
                const std::vector<std::string> lines = RunAsUser ({ "run", "lend", Volume, ending }, Password + "\n");
                ASSERT_EQ (2u, lines.size()) << ::testing::PrintToString (lines);
                ASSERT_EQ ("ended", lines[1]);
                std::istringstream lent (lines[0]);
                std::string word;
                char separator;
                // Reads the report as "lent", the device, owner, one separator character, group,
                // mode, one more word and the user the device was lent to, all numbers in decimal.
                // The prefix is checked only afterwards, and a failed read leaves the remaining
                // fields as the caller set them.
                lent >> word >> device >> before.Owner >> separator >> before.Group >> before.Mode >> word >> lentTo;
                ASSERT_EQ ("lent", lines[0].substr (0, 4)) << lines[0];
            }

            // The user's image under the user's home, set once by the constructor and passed to
            // every run.
            std::string Volume;
        };
    }

    TEST_F (LentDeviceTest, TheLentDeviceIsGivenBackOnEveryWayTheLendEnds)
    {
        const struct
        {
            // The argument the lend program gets; Name only labels the trace.
            const char* Ending;
            const char* Name;
        } endings[] = {
            { "returned", "given back, then dismounted" },
            { "dismounted", "dismounted while lent" },
            { "forced", "dismounted by force while lent" },
            { "server died", "its server killed, the watcher dismounts" },
            { "all killed", "server and watcher killed at once, then root's dismount of what is left" },
        };

        for (const auto& ending : endings)
        {
            SCOPED_TRACE (ending.Name);
            const std::string program = ending.Ending;
            std::string device;
            NodeState before {};
            uid_t lentTo = 0;
            // In both kill cases the lend ends as "kept", so the volume is still mounted and
            // listed when the test kills its processes below.
            Lend (program == "server died" || program == "all killed" ? "kept" : program, device, before, lentTo);
            EXPECT_EQ (User.Id, lentTo);
            // While lent, the device was the user's; before the lend, root's.
            EXPECT_EQ (0u, before.Owner);

            if (program == "server died" || program == "all killed")
            {
                const VolumeProcesses processes = VolumeProcesses::Find (Volume);
                ASSERT_TRUE (processes.Server.IsRunning());
                if (program == "all killed")
                {
                    // Both are stopped before either is killed, so neither can act on the other's
                    // end; with the watcher gone, the volume stays listed until root's own
                    // dismount below.
                    processes.Watcher.Signal (SIGSTOP);
                    processes.Server.Signal (SIGSTOP);
                    processes.Watcher.Kill();
                }
                processes.Server.Kill();
                if (program == "all killed")
                {
                    const SharedPtr<VolumeInfo> left = Listed (Volume);
                    ASSERT_TRUE (left) << "listed with its volume";
                    // Killing the processes alone does not give the device back.
                    EXPECT_EQ (User.Id, StateOf (device).Owner) << "still lent until the dismount";
                    LinuxCore.DismountVolume (left, false, false);
                }
                // In both kill cases the volume must drop out of the list before the device's
                // state is read.
                EXPECT_TRUE (WaitUntil ([&] { return !Listed (Volume); }));
            }

            const NodeState after = StateOf (device);
            EXPECT_EQ (before.Owner, after.Owner) << device;
            EXPECT_EQ (before.Group, after.Group) << device;
            EXPECT_EQ (before.Mode, after.Mode) << device;
            // Runs after each ending, so the next ending starts from nothing left mounted.
            ExpectNothingLeft();
        }
    }

    // A node of the test's own for a loop device (the device's own node is
    // not touched), in each state a user could have been left with.
    TEST_F (LentDeviceTest, ANodeLeftToAUserIsRootsAloneBeforeADeviceIsBound)
    {
        // Expected outcomes, traced: the owner always becomes 0; a group equal to the user's id
        // becomes 0 with mode 0600; "open to all" goes from 0666 to 0600; group disk with 0660 is
        // kept as it is.
        const gid_t disk = 6;
        const struct
        {
            const char* Name;
            uid_t Owner;
            gid_t Group;
            mode_t Mode;
            gid_t ExpectedGroup;
            mode_t ExpectedMode;
        } nodes[] = {
            { "the kernel's, untouched", 0, 0, 0600, 0, 0600 },
            { "udev's, untouched", 0, disk, 0660, disk, 0660 },
            { "the user's", User.Id, 0, 0600, 0, 0600 },
            { "the user's, open to all", User.Id, 0, 0666, 0, 0600 },
            { "the user's, in the disk group", User.Id, disk, 0660, disk, 0660 },
            { "root's, in the user's group", 0, User.Id, 0660, 0, 0600 },
        };

        const std::string node = Volumes / "loop-node";
        for (const auto& state : nodes)
        {
            SCOPED_TRACE (state.Name);
            // Each case makes the node afresh at the same path and unlinks it at the end, so the
            // next mknod does not fail on an existing file.
            ASSERT_EQ (0, mknod (node.c_str(), S_IFBLK | 0600, makedev (7, 0)));
            ASSERT_EQ (0, chown (node.c_str(), state.Owner, state.Group));
            ASSERT_EQ (0, chmod (node.c_str(), state.Mode));

            const int descriptor = open (node.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_NE (-1, descriptor);
            // The reset works on the open descriptor, not on the path.
            EXPECT_TRUE (AttachedLoopDevice::ResetNodeOwner (descriptor));
            close (descriptor);

            const NodeState after = StateOf (node);
            EXPECT_EQ (0u, after.Owner);
            EXPECT_EQ (state.ExpectedGroup, after.Group);
            EXPECT_EQ (state.ExpectedMode, after.Mode);
            unlink (node.c_str());
        }
    }
}
