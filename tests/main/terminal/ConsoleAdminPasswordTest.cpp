// A user who is not root, at a terminal, whose sudo wants a password: the
// program asks for it with echo off, warns after a wrong one, and shows
// neither on the screen; Ctrl+C leaves the question, and a refusal that
// another password cannot change ends the command with sudo's words.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/main/ConsoleRun.h"
#include "tests/support/SudoersDropIn.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/TestUser.h"

using namespace Varnholde;

namespace
{
    const std::string Prompt = "Enter your user password or administrator password:";

    class ConsoleAdminPasswordTest : public ::testing::Test
    {
    protected:
        ConsoleAdminPasswordTest ()
            : User (UserPassword), Program (realpath (ConsoleProgramPath().c_str(), nullptr), &std::free), Volume (Directory / "notavolume.img")
        {
            // A file that opens with no password, where the user's process reaches it.
            chmod (Directory.GetPath().c_str(), 0711);
            std::ofstream (Volume, std::ios::binary) << std::string (256 * 1024, 'x');
            chmod (Volume.c_str(), 0644);
            // The mount directory given exists: one missing is refused before any password.
            mkdir ((Volume + ".mnt").c_str(), 0755);
        }

        // The user may run the core service through sudo, with a password.
        void Allow ()
        {
            DropIn.reset (new SudoersDropIn ("Defaults:" + User.Name + " env_keep += \"VARNHOLDE_MOUNT_PREFIX\", timestamp_timeout=0, lecture=never\n"
                + User.Name + " ALL=(root) " + Program.get() + " --core-service\n"));
        }

        // The mount dialogue as the user, up to sudo's question.
        void StartMount (const std::vector<std::string>& dialogueAnswers)
        {
            ASSERT_TRUE (Program);
            std::vector<std::string> command { "runuser", "-u", User.Name, "--", Program.get(), "--mount", Volume, "-p", "volume-pw",
                "--protect-hidden=no" };
            if (dialogueAnswers.empty())
                command.insert (command.end(), { "-k", "", Volume + ".mnt" });
            Terminal.Start (command);

            for (const std::string& question : dialogueAnswers)
            {
                ASSERT_TRUE (Terminal.WaitForScreen (question)) << Terminal.Screen();
                Terminal.SendLine ("");
            }
            ASSERT_TRUE (Terminal.WaitForScreen (Prompt)) << Terminal.Screen();
        }

        // Neither password, nor anything typed, is on the screen; echo is on again.
        void ExpectNothingTypedShown (const std::vector<std::string>& typed)
        {
            EXPECT_TRUE (Terminal.IsEchoOn());
            const std::string screen = Terminal.Screen();
            EXPECT_EQ (std::string::npos, screen.find (UserPassword)) << screen;
            for (const std::string& text : typed)
                EXPECT_EQ (std::string::npos, screen.find (text)) << screen;
        }

        const std::string UserPassword = "user-pw-4711";
        TestUser User;
        const std::unique_ptr<char, decltype (&std::free)> Program;
        TemporaryDirectory Directory;
        const std::string Volume;
        std::unique_ptr<SudoersDropIn> DropIn;
        TerminalSession Terminal;
    };
}

TEST_F (ConsoleAdminPasswordTest, UserPasswordIsTypedWithoutEchoAndAWrongOneIsAskedAgain)
{
    Allow();
    StartMount ({ "Enter mount directory \\[default\\]:", "Enter keyfile \\[none\\]:" });
    Terminal.SendLine ("wrong-pw-0815");

    // The failed elevation is a warning in sudo's words, and the prompt comes again.
    ASSERT_TRUE (Terminal.WaitForScreen ("Warning: Failed to obtain administrator privileges: Sorry, try again.\n" + Prompt)) << Terminal.Screen();
    Terminal.SendLine (UserPassword);

    // Elevated: the file is opened, and the volume password refused.
    ASSERT_TRUE (Terminal.WaitForScreen ("Incorrect password or not a Varnholde volume.\n\nEnter password for")) << Terminal.Screen();
    Terminal.SendKeys ("C-c");

    EXPECT_EQ (1, Terminal.WaitForExit());
    ExpectNothingTypedShown ({ "wrong-pw-0815" });
    EXPECT_EQ (std::string::npos, Terminal.Screen().find ("no password was provided")) << Terminal.Screen();
}

// The question comes in the middle of the mount, which defers Ctrl+C to
// finish or undo its work: Ctrl+C still ends the command at once, as at
// every other question, and nothing typed reaches sudo.
TEST_F (ConsoleAdminPasswordTest, CtrlCAtThePasswordSudoNeedsEndsTheCommand)
{
    Allow();
    StartMount ({});
    Terminal.SendText ("half-typed");
    Terminal.SendKeys ("C-c");

    EXPECT_EQ (1, Terminal.WaitForExit (std::chrono::seconds (10))) << Terminal.Screen();
    ExpectNothingTypedShown ({ "half-typed" });
    EXPECT_EQ (std::string::npos, Terminal.Screen().find ("Error")) << Terminal.Screen();
    EXPECT_EQ (1u, Terminal.CountOnScreen (Prompt)) << Terminal.Screen();
}

// Refusals that no other password changes end the command with sudo's own
// sentence instead of asking again.
TEST_F (ConsoleAdminPasswordTest, AUserNotInTheSudoersFileIsToldSoOnce)
{
    StartMount ({});
    Terminal.SendLine (UserPassword);

    EXPECT_EQ (1, Terminal.WaitForExit()) << Terminal.Screen();
    const std::string screen = Terminal.Screen();
    EXPECT_NE (std::string::npos, screen.find ("Error: Failed to obtain administrator privileges: " + User.Name + " is not in the sudoers file."))
        << screen;
    EXPECT_EQ (1u, Terminal.CountOnScreen (Prompt)) << screen;
    ExpectNothingTypedShown ({});
}

TEST_F (ConsoleAdminPasswordTest, SudosOwnLimitOfThreeTriesEndsTheCommand)
{
    Allow();
    StartMount ({});
    for (const char* wrong : { "wrong-pw-1", "wrong-pw-2" })
    {
        const size_t promptsBefore = Terminal.CountOnScreen (Prompt);
        Terminal.SendLine (wrong);
        ASSERT_TRUE (Terminal.WaitForScreen ("(" + Prompt + ".*){" + std::to_string (promptsBefore + 1) + "}")) << Terminal.Screen();
    }
    Terminal.SendLine ("wrong-pw-3");

    EXPECT_EQ (1, Terminal.WaitForExit()) << Terminal.Screen();
    const std::string screen = Terminal.Screen();
    EXPECT_EQ (2u, Terminal.CountOnScreen ("Warning: Failed to obtain administrator privileges: Sorry, try again.\n")) << screen;
    EXPECT_NE (std::string::npos, screen.find ("Error: Failed to obtain administrator privileges: sudo: 3 incorrect password attempts")) << screen;
    EXPECT_EQ (3u, Terminal.CountOnScreen (Prompt)) << screen;
    ExpectNothingTypedShown ({ "wrong-pw-1", "wrong-pw-2", "wrong-pw-3" });
}

// A user's creation that needs the service to make its ext filesystem is
// elevated before the random characters are asked and anything is written,
// not after the writing.
TEST_F (ConsoleAdminPasswordTest, CreationAsksForTheUsersPasswordBeforeTheRandomCharacters)
{
    Allow();
    const std::string userDirectory = Directory / "user";
    ASSERT_EQ (0, mkdir (userDirectory.c_str(), 0700));
    ASSERT_EQ (0, chown (userDirectory.c_str(), User.Id, User.GroupId));
    const std::string volume = userDirectory + "/new.vrn";

    ASSERT_TRUE (Program);
    Terminal.Start ({ "runuser", "-u", User.Name, "--", Program.get(), "-c", volume, "--volume-type=normal", "--size=6M",
        "--encryption=GOST 28147-89", "--hash=GOST R 34.11-2012", "--filesystem=ext3", "-p", "volume-pw-1234", "-k", "" });
    ASSERT_TRUE (Terminal.WaitForScreen (Prompt)) << Terminal.Screen();
    EXPECT_EQ (std::string::npos, Terminal.Screen().find ("randomly chosen characters")) << Terminal.Screen();
    Terminal.SendLine (UserPassword);

    ASSERT_TRUE (Terminal.WaitForScreen ("Please type at least 320 randomly chosen characters and then press Enter:")) << Terminal.Screen();
    Terminal.SendKeys ("C-c");
    EXPECT_EQ (1, Terminal.WaitForExit());
    ExpectNothingTypedShown ({});
    struct stat status;
    EXPECT_EQ (-1, stat (volume.c_str(), &status)) << "a creation that never began left a file";
}
