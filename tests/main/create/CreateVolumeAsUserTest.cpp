// A user who is not root creates an ext3 volume: the program mounts the new
// volume through sudo, and the service makes the filesystem on its loop
// device itself; no loop device is ever the user's to open, and the new
// filesystem's root directory is the user's.

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "tests/main/create/CreateVolumeFixture.h"
#include "tests/support/LoopNodeAccess.h"
#include "tests/support/SudoersDropIn.h"
#include "tests/support/TestUser.h"

namespace Varnholde
{
    namespace
    {
        std::string Dirname (const std::string& path)
        {
            return path.substr (0, path.rfind ('/'));
        }
    }

    class CreateVolumeAsUserTest : public CreateVolumeTest
    {
    protected:
        // The users write their volumes in the test's directory, and the
        // program's service reads the control files under its TMPDIR.
        std::unique_ptr<SudoersDropIn> AllowCoreService (const std::vector<const TestUser*>& users)
        {
            chmod (Volumes.GetPath().c_str(), 0777);
            for (const std::string& directory : { Mounts.GetTempDirectory(), Dirname (Mounts.GetTempDirectory()) })
                chmod (directory.c_str(), 0711);

            // sudo drops TMPDIR, so it comes from a file.
            const std::string environment = Volumes / "sudo-environment";
            std::ofstream (environment) << "TMPDIR=" << Mounts.GetTempDirectory() << "\n";
            std::unique_ptr<char, decltype (&std::free)> program (realpath (ProgramPath().c_str(), nullptr), &std::free);
            std::string rules;
            for (const TestUser* user : users)
            {
                rules += "Defaults:" + user->Name + " env_keep += \"VARNHOLDE_MOUNT_PREFIX\", env_file=" + environment
                    + ", timestamp_timeout=0, lecture=never\n" + user->Name + " ALL=(root) NOPASSWD: " + program.get() + " --core-service\n";
            }
            return std::unique_ptr<SudoersDropIn> (new SudoersDropIn (rules));
        }

        // A new ext3 volume, formatted by the program through a mount of its own.
        std::vector<std::string> CreateArguments (const std::string& path) const
        {
            return { "--non-interactive", "-c", path, "--size=6291456", "--encryption=GOST 28147-89", "--hash=GOST R 34.11-2012", "-p", Password,
                "--random-source=" + RandomSource };
        }
    };

    TEST_F (CreateVolumeAsUserTest, UserCreatesExt3VolumeWithoutEverHoldingALoopDevice)
    {
        TestUser user ("user's own password 43");
        const std::unique_ptr<SudoersDropIn> dropIn = AllowCoreService ({ &user });

        const std::string path = Volumes / "volume.img";
        Mounts.Track (path);
        LoopNodeAccess duringCreation (user.Id, user.GroupId);
        const ProgramRun run = RunAs (user.Name, CreateArguments (path));
        EXPECT_EQ (std::set<std::string>(), duringCreation.Stop());
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_EQ ("", run.ErrorOutput);
        EXPECT_TRUE (OwnMountedVolumes().empty());
        EXPECT_EQ (std::set<std::string>(), LoopNodeAccess::FindOpenTo (user.Id, user.GroupId));

        const MountedFilesystem filesystem = InspectMountedFilesystem (path, Password);
        EXPECT_EQ ("ext3", filesystem.Type);
        EXPECT_EQ (std::vector<std::string> { "lost+found" }, filesystem.Entries);
        EXPECT_EQ (user.Id, filesystem.RootOwner) << "the user cannot write to the new filesystem";
    }
}

namespace Varnholde
{
    // Each creation mounts its volume for the time of its formatting, in a
    // slot it picks itself: two at once may pick the same. Each one's
    // dismount takes its own volume down all the same.
    TEST_F (CreateVolumeAsUserTest, TwoUsersCreatingAtOnceLeaveNoVolumeMounted)
    {
        TestUser first ("first user's password 44");
        TestUser second ("second user's password 45");
        const std::unique_ptr<SudoersDropIn> dropIn = AllowCoreService ({ &first, &second });

        const std::string firstPath = Volumes / "first.img";
        const std::string secondPath = Volumes / "second.img";
        Mounts.Track (firstPath);
        Mounts.Track (secondPath);
        const std::vector<ProgramRun> runs = RunAtOnce ({ CreateArguments (firstPath), CreateArguments (secondPath) },
            { RunAsLauncher (first.Name), RunAsLauncher (second.Name) });
        for (const ProgramRun& run : runs)
            EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_TRUE (OwnMountedVolumes().empty());

        EXPECT_EQ ("ext3", InspectMountedFilesystem (secondPath, Password).Type);
    }
}
