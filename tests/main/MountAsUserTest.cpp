// A user who is not root mounts, lists and dismounts a volume with the
// built program, which elevates its core service through sudo under a
// sudoers drop-in of the test's own.

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "tests/main/MountCommandFixture.h"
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

        class MountAsUserTest : public MountCommandTest
        {
        protected:
            MountAsUserTest () : User ("user's own password 42")
            {
                // The user's process reads the control files of the volumes under the fixture's TMPDIR.
                for (const std::string& directory : { Mounts.GetTempDirectory(), Dirname (Mounts.GetTempDirectory()), Volumes.GetPath() })
                    chmod (directory.c_str(), 0711);
            }

            // The user may start the program's elevated service, with or
            // without the user's password; the fixture's directories reach
            // it (sudo drops TMPDIR, so it comes from a file).
            void Allow (bool withoutPassword)
            {
                const std::string environment = Volumes / "sudo-environment";
                std::ofstream (environment) << "TMPDIR=" << Mounts.GetTempDirectory() << "\n";
                std::unique_ptr<char, decltype (&std::free)> program (realpath (ProgramPath().c_str(), nullptr), &std::free);

                DropIn.reset();
                DropIn.reset (new SudoersDropIn ("Defaults:" + User.Name + " env_keep += \"VARNHOLDE_MOUNT_PREFIX\", env_file=" + environment
                    + ", timestamp_timeout=0, lecture=never\n"
                    + User.Name + " ALL=(root) " + (withoutPassword ? "NOPASSWD: " : "") + program.get() + " --core-service\n"));
            }

            TestUser User;
            std::unique_ptr<SudoersDropIn> DropIn;
        };
    }

    TEST_F (MountAsUserTest, UserMountsListsAndDismountsThroughSudoAndAScriptIsNeverAskedForAPassword)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::vector<std::string> mount { "--non-interactive", "-p", Password, "--protect-hidden=no", volume };

        Allow (false);
        const ProgramRun refused = RunAs (User.Name, mount);
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("", refused.Output);
        EXPECT_EQ ("Error: Failed to obtain administrator privileges.\n", refused.ErrorOutput);
        EXPECT_FALSE (Listed (volume));

        Allow (true);
        const ProgramRun mounted = RunAs (User.Name, mount);
        EXPECT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
        ASSERT_TRUE (Listed (volume));
        EXPECT_EQ (Mounts.GetMountPrefix() + std::to_string (Listed (volume)->SlotNumber), Narrow (Listed (volume)->MountPoint));

        const ProgramRun list = RunAs (User.Name, { "--non-interactive", "-l", volume });
        EXPECT_EQ (0, list.ExitCode) << list.ErrorOutput;
        EXPECT_EQ (ListLine (volume) + "\n", list.Output);

        const ProgramRun dismount = RunAs (User.Name, { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EXPECT_EQ ("", dismount.ErrorOutput);
        EXPECT_TRUE (OwnMountedVolumes().empty());
    }
}
