// A person at a terminal mounts, lists and dismounts a volume with the
// built program: typed passwords never appear on the screen, a wrong one
// is told and asked again, and the terminal echoes again afterwards.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/TerminalSession.h"

namespace Varnholde
{
    namespace
    {
        // The alias gives these tests their own name in the test output and changes nothing in the
        // fixture.
        typedef MountCommandTest MountTerminalTest;
    }

    TEST_F (MountTerminalTest, TypedPasswordsAreNeverShownAndTheVolumeMountsListsAndDismounts)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        // Started now, it gives its programs the fixture's TMPDIR and mount prefix.
        TerminalSession Terminal;
        // This string differs from Password, so the first round must be refused, and it can later
        // be looked for on the screen by itself.
        const std::string wrongPassword = "typed wrong secret";

        Terminal.Start ({ ProgramPath(), volume });
        // Prompts are matched as regular expressions, which is why brackets, dots and parentheses
        // are escaped. An ASSERT stops at the first prompt that never comes and prints the screen
        // as it stood.
        ASSERT_TRUE (Terminal.WaitForScreen ("Enter mount directory \\[default\\]: ")) << Terminal.Screen();
        // An empty line takes the default mount directory.
        Terminal.SendLine ("");
        ASSERT_TRUE (Terminal.WaitForScreen ("Enter password for .*volume\\.img: ")) << Terminal.Screen();
        Terminal.SendLine (wrongPassword);
        ASSERT_TRUE (Terminal.WaitForScreen ("Enter keyfile \\[none\\]: ")) << Terminal.Screen();
        Terminal.SendLine ("");
        ASSERT_TRUE (Terminal.WaitForScreen ("Protect hidden volume \\(if any\\)\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << Terminal.Screen();
        Terminal.SendLine ("");
        // After a refusal only the password is asked again, after a blank line. The mount
        // directory typed before is kept.
        ASSERT_TRUE (Terminal.WaitForScreen ("Incorrect password or not a Varnholde volume\\.\n\nEnter password for .*volume\\.img: "))
            << Terminal.Screen();
        Terminal.SendLine (Password);
        // This pattern pins the order: the line the password was typed on stays empty, so the
        // password was not echoed, and the keyfile prompt comes next.
        ASSERT_TRUE (Terminal.WaitForScreen ("\n\nEnter password for .*volume\\.img: \nEnter keyfile \\[none\\]: ")) << Terminal.Screen();
        Terminal.SendLine ("");
        // The second round asks for the keyfile and the hidden-volume protection again; the empty
        // keyfile line shows nothing between the two prompts.
        ASSERT_TRUE (Terminal.WaitForScreen ("Enter keyfile \\[none\\]: \nProtect hidden volume")) << Terminal.Screen();
        Terminal.SendLine ("");
        EXPECT_EQ (0, Terminal.WaitForExit()) << Terminal.Screen();

        // Both passwords are searched for in the whole screen. Any echo during either round would
        // have left them there.
        EXPECT_EQ (std::string::npos, Terminal.Screen().find (wrongPassword)) << Terminal.Screen();
        EXPECT_EQ (std::string::npos, Terminal.Screen().find (Password)) << Terminal.Screen();
        // After the program exits, echo must be on again; a terminal left with echo off would hide
        // whatever is typed next.
        EXPECT_TRUE (Terminal.IsEchoOn());
        ASSERT_TRUE (Listed (volume));

        // The same session runs a new program; its screen is checked for the list line that
        // ListLine expects for this volume.
        Terminal.Start ({ ProgramPath(), "-l", volume });
        EXPECT_EQ (0, Terminal.WaitForExit());
        // The newlines on either side make the list line match only as a whole line.
        EXPECT_NE (std::string::npos, Terminal.Screen().find ("\n" + ListLine (volume) + "\n")) << Terminal.Screen();

        Terminal.Start ({ ProgramPath(), "-d", volume });
        EXPECT_EQ (0, Terminal.WaitForExit()) << Terminal.Screen();
        // Dismounting from the terminal leaves none of the fixture's own volumes mounted.
        EXPECT_TRUE (OwnMountedVolumes().empty());
    }

    // Interactive too, a volume whose filesystem is in use is not left
    // mounted behind a success.
    TEST_F (MountTerminalTest, DismountOfAVolumeInUseAtTheTerminalFails)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        ASSERT_EQ (0, Run ({ "--non-interactive", "-p", Password, "--protect-hidden=no", volume }).ExitCode);
        const std::string busyFile = Narrow (Listed (volume)->MountPoint) + "/busy";
        // An open descriptor on a file inside the mounted filesystem keeps it busy. O_CLOEXEC
        // keeps the descriptor out of any program this process executes.
        const int busy = open (busyFile.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_NE (-1, busy);

        TerminalSession Terminal;
        Terminal.Start ({ ProgramPath(), "-d", volume });
        // The dismount exits with status 1 and not 0, and the busy error appears after the
        // program's other output.
        EXPECT_EQ (1, Terminal.WaitForExit()) << Terminal.Screen();
        EXPECT_TRUE (Terminal.WaitForScreen ("\nError: .*busy")) << Terminal.Screen();
        // The volume stays listed, so the failure left it mounted as it was.
        EXPECT_TRUE (Listed (volume));
        close (busy);
    }

    // A typed mount directory that cannot be mounted on is told at once and
    // asked again, before the password.
    TEST_F (MountTerminalTest, AMountDirectoryIsCheckedWhenTyped)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string missing = Volumes / "missing";
        const std::string file = Volumes / "file";
        const std::string directory = Volumes / "directory";
        // Of the three paths, only this one exists and is a directory, so it is the one the second
        // run accepts.
        ASSERT_EQ (0, mkdir (directory.c_str(), 0700));
        // The file is created empty and closed at once; only its being a non-directory matters.
        const int created = open (file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_NE (-1, created);
        close (created);

        TerminalSession terminal;
        terminal.Start ({ ProgramPath(), volume });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter mount directory \\[default\\]: ")) << terminal.Screen();
        // A missing path is refused by name, and the directory prompt comes again without going on
        // to the password.
        terminal.SendLine (missing);
        ASSERT_TRUE (terminal.WaitForScreen ("Error: The directory \"" + missing + "\" does not exist\\.\nEnter mount directory \\[default\\]: "))
            << terminal.Screen();
        terminal.SendLine (file);
        ASSERT_TRUE (terminal.WaitForScreen ("Error: \"" + file + "\" is not a directory\\.\nEnter mount directory \\[default\\]: "))
            << terminal.Screen();
        // A slot's own directory is made by the mount: missing, it is taken.
        const std::string slotDirectory = Mounts.GetMountPrefix() + "64";
        // The slot directory is missing but is accepted, so the dialogue moves on to the password.
        terminal.SendLine (slotDirectory);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password for .*volume\\.img: ")) << terminal.Screen();
        // Interrupting at the password prompt ends the program with status 1, before anything is
        // mounted.
        terminal.SendKeys ("C-c");
        EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();

        terminal.Start ({ ProgramPath(), volume });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter mount directory \\[default\\]: ")) << terminal.Screen();
        // An existing directory takes the dialogue through all of its questions.
        terminal.SendLine (directory);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password for .*volume\\.img: ")) << terminal.Screen();
        terminal.SendLine (Password);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]: ")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Protect hidden volume \\(if any\\)\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << terminal.Screen();
        terminal.SendLine ("");
        EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();
        ASSERT_TRUE (Listed (volume));
        // The mount point is the typed directory itself, not a default one.
        EXPECT_EQ (directory, Narrow (Listed (volume)->MountPoint));
    }

    // A keyfile typed wrong is asked again with the password, as the
    // password change asks it: the right one then mounts the volume.
    TEST_F (MountTerminalTest, AWrongKeyfileIsAskedAgainAndTheRightOneMounts)
    {
        const std::string keyfile = Volumes / "keyfile";
        const std::string wrongKeyfile = Volumes / "wrong-keyfile";
        // The volume opens only with Password and this keyfile. The wrong keyfile's bytes differ
        // from the right one's.
        const std::string volume = CreateProgramVolumeWithKeyfile ("volume.img", keyfile, NormalVolume());
        std::ofstream (wrongKeyfile) << "another keyfile";

        TerminalSession terminal;
        // The empty argument after the volume stands for the mount directory, so no directory
        // prompt comes and each round starts at the password.
        terminal.Start ({ ProgramPath(), "--protect-hidden=no", volume, "" });
        // The wrong keyfile comes first, so the second round runs only after a refusal.
        for (const std::string& typedKeyfile : { wrongKeyfile, keyfile })
        {
            ASSERT_TRUE (terminal.WaitForScreen ("Enter password for .*volume\\.img: ")) << terminal.Screen();
            terminal.SendLine (Password);
            ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]: ")) << terminal.Screen();
            terminal.SendLine (typedKeyfile);
            // Once a keyfile has been given, the prompt offers [finish]; the empty line ends the
            // list.
            ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[finish\\]: ")) << terminal.Screen();
            terminal.SendLine ("");
            if (typedKeyfile == wrongKeyfile)
            {
                // Only the wrong keyfile draws this refusal, and then the loop waits for the
                // password prompt again.
                ASSERT_TRUE (terminal.WaitForScreen ("Incorrect keyfile\\(s\\) and/or password or not a Varnholde volume\\.\n\n")) << terminal.Screen();
            }
        }
        EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();
        // The [none] prompt appears once per round, so the second round starts a new keyfile list
        // rather than adding to the first.
        EXPECT_EQ (2u, terminal.CountOnScreen ("Enter keyfile [none]: ")) << terminal.Screen();
        EXPECT_TRUE (Listed (volume));
    }

    // What a mount can be refused for without its volume, a mount
    // directory missing or a slot taken, is told before any password is
    // asked or tried, and names the directory or the slot: in a script,
    // whose wrong password is never reached, and at a terminal, which asks
    // nothing.
    TEST_F (MountTerminalTest, AMissingDirectoryOrATakenSlotIsRefusedBeforeThePassword)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string other = CreateProgramVolume ("other.img");
        // The other volume is mounted in this free slot, so the slot is taken for the case that
        // asks for it.
        const std::string slot = std::to_string (FreeSlot());
        ASSERT_EQ (0, Run ({ "--non-interactive", "--protect-hidden=no", "-p", Password, "--slot=" + slot, other }).ExitCode);
        const std::string missing = Volumes / "missing";

        // Each case holds a trace name, the arguments after the options, and the exact error text
        // expected on its own.
        struct Case
        {
            const char* Name;
            std::vector<std::string> Arguments;
            std::string Refusal;
        } const cases[] = {
            { "missing directory", { volume, missing }, "Error: The directory \"" + missing + "\" does not exist.\n" },
            { "slot taken", { "--slot=" + slot, volume }, "Error: Volume slot " + slot + " is unavailable: the volume \"" + other + "\" is mounted in it.\n" },
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE (c.Name);
            // The password is wrong on purpose. Had it been tried first, its error would have
            // replaced the expected refusal, so an exact match shows the check runs earlier.
            std::vector<std::string> scripted { "--non-interactive", "--protect-hidden=no", "-p", "not the password" };
            scripted.insert (scripted.end(), c.Arguments.begin(), c.Arguments.end());
            const ProgramRun run = Run (scripted);
            EXPECT_EQ (1, run.ExitCode);
            EXPECT_EQ ("", run.Output);
            // Equality, rather than a find, requires the refusal to be the whole error output.
            EXPECT_EQ (c.Refusal, run.ErrorOutput);

            TerminalSession terminal;
            std::vector<std::string> command { ProgramPath() };
            command.insert (command.end(), c.Arguments.begin(), c.Arguments.end());
            // The terminal run gives no password and no --non-interactive, so any question the
            // program asked would appear on the screen.
            terminal.Start (command);
            EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
            // The refusal appears exactly once, and no prompt beginning with "Enter " appears.
            EXPECT_EQ (1u, terminal.CountOnScreen (c.Refusal)) << terminal.Screen();
            EXPECT_EQ (std::string::npos, terminal.Screen().find ("Enter ")) << terminal.Screen();
        }
        // Neither case nor either way of running mounted the volume.
        EXPECT_FALSE (Listed (volume));
    }

    // A volume mounted already is told at once, under whatever name it is
    // given now: nothing is asked for a mount that cannot be.
    TEST_F (MountTerminalTest, AVolumeMountedUnderAnotherNameIsToldBeforeAnyQuestion)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        // These are other names for the same volume file, taken before it is mounted.
        const std::vector<std::string> otherNames = OtherNamesOf (volume);
        ASSERT_EQ (0, Run ({ "--non-interactive", "-p", Password, "--protect-hidden=no", volume }).ExitCode);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);

        for (const std::string& name : otherNames)
        {
            SCOPED_TRACE (name);
            TerminalSession terminal;
            terminal.Start ({ ProgramPath(), name });
            EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
            // The message repeats the name as given now, along with the slot and mount point of
            // the existing mount.
            EXPECT_EQ (1u, terminal.CountOnScreen ("The volume \"" + name + "\" is already mounted, in slot " + std::to_string (mounted->SlotNumber)
                + " at " + Narrow (mounted->MountPoint) + ".")) << terminal.Screen();
            EXPECT_EQ (std::string::npos, terminal.Screen().find ("Enter ")) << terminal.Screen();
        }
        // Exactly one volume is still mounted, so no name led to a second mount.
        EXPECT_EQ (1u, OwnMountedVolumes().size());
    }
}
