// The console program as a person at a terminal meets it: typed answers,
// what the screen shows, the terminal's echo afterwards and the exit status.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/main/ConsoleRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TerminalSession.h"

using namespace Varnholde;

namespace
{
    const char* const Secret = "Typed-Secret-7";

    // A mount of a file that opens with no password, at a terminal: every
    // question asked, the password refused and asked again.
    class ConsoleTerminalTest : public ::testing::Test
    {
    protected:
        ConsoleTerminalTest () : Volume (Directory / "notavolume.img")
        {
            std::ofstream (Volume, std::ios::binary) << std::string (256 * 1024, 'x');
            // The mount directory given exists: one missing is refused before the password.
            mkdir ((Directory / "mnt").c_str(), 0700);
        }

        void StartMount (const std::vector<std::string>& extraArguments = {})
        {
            std::vector<std::string> command = { ConsoleProgramPath(), "--mount", Volume, Directory / "mnt" };
            command.insert (command.end(), extraArguments.begin(), extraArguments.end());
            Terminal.Start (command);
            ASSERT_TRUE (Terminal.WaitForScreen ("Enter password for " + Volume + ":")) << Terminal.Screen();
        }

        TemporaryDirectory Directory;
        const std::string Volume;
        TerminalSession Terminal;
    };
}

TEST_F (ConsoleTerminalTest, PasswordIsNotEchoedAndInterruptLeavesEchoOn)
{
    StartMount();
    Terminal.SendLine (Secret);

    ASSERT_TRUE (Terminal.WaitForScreen ("Enter keyfile \\[none\\]:")) << Terminal.Screen();
    Terminal.SendLine ("");

    const std::string question = "Protect hidden volume \\(if any\\)\\? \\(y=Yes/n=No\\) \\[No\\]:";
    ASSERT_TRUE (Terminal.WaitForScreen (question)) << Terminal.Screen();
    Terminal.SendLine ("ja");
    ASSERT_TRUE (Terminal.WaitForScreen ("(" + question + ".*\n){2}")) << Terminal.Screen();
    Terminal.SendLine ("n");

    // Refused as information, and asked again.
    ASSERT_TRUE (Terminal.WaitForScreen ("Incorrect password or not a Varnholde volume.\n\nEnter password for")) << Terminal.Screen();
    Terminal.SendText ("half-typed");
    Terminal.SendKeys ("C-c");

    EXPECT_EQ (1, Terminal.WaitForExit());
    EXPECT_TRUE (Terminal.IsEchoOn());

    const std::string screen = Terminal.Screen();
    EXPECT_EQ (std::string::npos, screen.find (Secret)) << screen;
    EXPECT_EQ (std::string::npos, screen.find ("half-typed")) << screen;
    EXPECT_EQ (std::string::npos, screen.find ("Error")) << screen;
    EXPECT_EQ (2u, Terminal.CountOnScreen ("Enter password for "));
}

TEST_F (ConsoleTerminalTest, EndOfInputAtPasswordIsToldBelowTheQuestionWithEchoOn)
{
    StartMount();
    Terminal.SendKeys ("C-d");

    EXPECT_EQ (1, Terminal.WaitForExit());
    EXPECT_TRUE (Terminal.IsEchoOn());
    EXPECT_TRUE (Terminal.WaitForScreen ("Enter password for .*: \nError: The input ended before the question was answered\\.\n"))
        << Terminal.Screen();
}

TEST_F (ConsoleTerminalTest, DisplayPasswordLeavesTheTypedPasswordVisible)
{
    StartMount ({ "--display-password" });
    Terminal.SendText (Secret);

    EXPECT_TRUE (Terminal.WaitForScreen (std::string ("Enter password for .*: ") + Secret)) << Terminal.Screen();
    Terminal.SendKeys ("C-c");
    EXPECT_EQ (1, Terminal.WaitForExit());
    EXPECT_TRUE (Terminal.IsEchoOn());
}

// A typed path that can hold no volume is told at once, in words, before
// any secret is asked, and the question comes again.
TEST (ConsoleTerminalWordsTest, ATypedPathThatCannotBeAVolumeIsToldBeforeAnyQuestion)
{
    TemporaryDirectory directory;
    const std::string fifo = directory / "fifo";
    ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));

    TerminalSession terminal;
    terminal.Start ({ ConsoleProgramPath(), "--mount" });
    ASSERT_TRUE (terminal.WaitForScreen ("Enter volume path: ")) << terminal.Screen();
    terminal.SendLine (fifo);
    EXPECT_TRUE (terminal.WaitForScreen ("\nError: \"" + fifo + "\" is neither a file nor a disk device, so it cannot be a Varnholde volume\\.\n"
        "Enter volume path: ")) << terminal.Screen();

    // One that does not exist is told too, and the question comes again.
    const std::string missing = directory / "missing.vrn";
    terminal.SendLine (missing);
    EXPECT_TRUE (terminal.WaitForScreen ("\nError: No such file or directory:\n" + missing + "\nEnter volume path: ")) << terminal.Screen();
    terminal.SendKeys ("C-c");
    EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();

    // Given on the command line, it ends the dialogue before any question.
    terminal.Start ({ ConsoleProgramPath(), "--mount", missing });
    EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
    EXPECT_TRUE (terminal.WaitForScreen ("\nError: No such file or directory:\n" + missing + "\n\\$")) << terminal.Screen();
    EXPECT_EQ (std::string::npos, terminal.Screen().find ("Enter password")) << terminal.Screen();
    EXPECT_EQ (std::string::npos, terminal.Screen().find ("Enter mount directory")) << terminal.Screen();
}

// On a terminal the progress of a creation is one line, redrawn in place.
TEST (ConsoleTerminalWordsTest, ProgressAtATerminalIsOneLineRedrawn)
{
    TemporaryDirectory directory;
    const std::string randomSource = directory / "random";
    std::ofstream (randomSource, std::ios::binary) << std::string (320, 'r');

    TerminalSession terminal;
    terminal.Start ({ ConsoleProgramPath(), "--non-interactive", "--random-source=" + randomSource, "-p", "a long enough password", "-k", "",
        "--encryption=GOST 28147-89", "--hash=Whirlpool", "--filesystem=none", "--size=33554432", "--create=" + (directory / "v.vrn") });
    EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();
    const std::string screen = terminal.Screen();
    EXPECT_EQ (1u, terminal.CountOnScreen ("Done:")) << screen;
    EXPECT_NE (std::string::npos, screen.find ("Done: 100.000%  Speed: ")) << screen;
}
