// A user who is not root, at a terminal, whose sudo wants a password: the
// program asks for it with echo off, warns after a wrong one, and shows
// neither on the screen.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/main/ConsoleRun.h"
#include "tests/support/SudoersDropIn.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/TestUser.h"

using namespace Varnholde;

TEST (ConsoleAdminPasswordTest, UserPasswordIsTypedWithoutEchoAndAWrongOneIsAskedAgain)
{
    const std::string userPassword = "user-pw-4711";
    TestUser user (userPassword);

    std::unique_ptr<char, decltype (&std::free)> program (realpath (ConsoleProgramPath().c_str(), nullptr), &std::free);
    ASSERT_TRUE (program);
    SudoersDropIn dropIn ("Defaults:" + user.Name + " env_keep += \"VARNHOLDE_MOUNT_PREFIX\", timestamp_timeout=0, lecture=never\n"
        + user.Name + " ALL=(root) " + program.get() + " --core-service\n");

    // A file that opens with no password, where the user's process reaches it.
    TemporaryDirectory directory;
    chmod (directory.GetPath().c_str(), 0711);
    const std::string volume = directory / "notavolume.img";
    std::ofstream (volume, std::ios::binary) << std::string (256 * 1024, 'x');
    chmod (volume.c_str(), 0644);

    TerminalSession terminal;
    terminal.Start ({ "runuser", "-u", user.Name, "--", program.get(), "--mount", volume, "-p", "volume-pw", "--protect-hidden=no" });

    ASSERT_TRUE (terminal.WaitForScreen ("Enter mount directory \\[default\\]:")) << terminal.Screen();
    terminal.SendLine ("");
    ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]:")) << terminal.Screen();
    terminal.SendLine ("");

    const std::string prompt = "Enter your user password or administrator password:";
    ASSERT_TRUE (terminal.WaitForScreen (prompt)) << terminal.Screen();
    terminal.SendLine ("wrong-pw-0815");

    // The failed elevation is a warning, and the prompt comes again.
    ASSERT_TRUE (terminal.WaitForScreen ("Warning: Failed to obtain administrator privileges.*" + prompt)) << terminal.Screen();
    terminal.SendLine (userPassword);

    // Elevated: the file is opened, and the volume password refused.
    ASSERT_TRUE (terminal.WaitForScreen ("Incorrect password or not a Varnholde volume.\n\nEnter password for")) << terminal.Screen();
    terminal.SendKeys ("C-c");

    EXPECT_EQ (1, terminal.WaitForExit());
    EXPECT_TRUE (terminal.IsEchoOn());

    const std::string screen = terminal.Screen();
    EXPECT_EQ (std::string::npos, screen.find (userPassword)) << screen;
    EXPECT_EQ (std::string::npos, screen.find ("wrong-pw-0815")) << screen;
}
