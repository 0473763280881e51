// The mount, list and dismount commands keep their word: a path typed or
// given relative names the same volume as its absolute form, read-only
// asked is read-only given, the help's "--command=PATH" forms work, a
// password given on the command line is in no argument list of the
// volume's processes, the list tells a refused write and quotes paths one
// way, Ctrl+C during a mount either ends with the mount told or leaves
// nothing, and a refusal names its volume, its directory and what to do.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/main/MountCommandFixture.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/mount/BindMount.h"
#include "tests/support/mount/VolumeProcesses.h"

namespace Varnholde
{
    namespace
    {
        // The hidden volume's password, and the value every --protection-password here passes, so
        // that protection can open the hidden volume's header.
        const std::string HiddenPassword = "hidden password";

        std::string ReadLink (const std::string& path)
        {
            // The buffer is zeroed and readlink is given one byte less than its size, so its
            // result, which readlink does not terminate, always ends in a NUL. Targets longer than
            // PATH_MAX - 1 bytes are cut short.
            char target[PATH_MAX] = {};
            // An error (-1) and an empty link both give an empty string, which never equals a real
            // directory path in the polling loop below.
            return readlink (path.c_str(), target, sizeof (target) - 1) > 0 ? std::string (target) : std::string();
        }

        // Reads the whole file as raw bytes. A file that cannot be opened reads as an empty
        // string.
        std::string ReadBytes (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            // Embedded NULs are kept, so a /proc cmdline, whose arguments are separated by NUL
            // bytes, can still be searched with find across all of its arguments.
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }

        // Adds helpers to the mount fixture for volumes made here. The scripted mount always
        // supplies credentials, so no test waits on a prompt unless it starts a terminal itself.
        class MountCommandWordsTest : public MountCommandTest
        {
        protected:
            // An outer volume without a filesystem with a hidden one inside,
            // both of the fixture's making and taken down by it.
            std::string CreateOuterVolume (const std::string& name)
            {
                // The path is handed to Mounts right after creation, so a test that fails partway
                // still has the volume taken down.
                const std::string path = CreateVolume (name, OuterAndHidden());
                Mounts.Track (path);
                return path;
            }

            // Both CreateOuterVolume and the offset computation call this, so the hidden volume's
            // offset is derived from the same spec the volume was made with.
            TestVolumeSpec OuterAndHidden () const
            {
                // 32 << 20 is 33554432 bytes, a 32 MiB outer volume. The 8 << 20 below gives an 8
                // MiB hidden volume inside it.
                TestVolumeSpec volumeSpec = NormalVolume (32 << 20);
                volumeSpec.HiddenSize = 8 << 20;
                volumeSpec.HiddenPassword = HiddenPassword;
                return volumeSpec;
            }

            // A script's mount: password given, no keyfile, no question.
            ProgramRun MountScripted (const std::string& volume, const std::vector<std::string>& options)
            {
                // "-k" followed by an empty string passes an empty keyfile list. Caller options go
                // after the credentials and the volume path goes last, the order the program's
                // positional argument expects.
                std::vector<std::string> arguments { "--non-interactive", "-p", Password, "-k", "" };
                arguments.insert (arguments.end(), options.begin(), options.end());
                arguments.push_back (volume);
                return Run (arguments);
            }

            std::string MakeDirectory (const std::string& name)
            {
                // Volumes / name joins the fixture's directory and the name. Mode 0700 keeps the
                // directory to the test user.
                const std::string path = Volumes / name;
                // EXPECT rather than ASSERT: a failed mkdir, such as on an existing directory, is
                // reported but the path is still returned.
                EXPECT_EQ (0, mkdir (path.c_str(), 0700));
                return path;
            }
        };
    }

    TEST_F (MountCommandWordsTest, RelativePathsTypedOrGivenNameTheVolumeByItsAbsolutePath)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string mountDirectory = MakeDirectory ("mnt");
        // Each shell line first changes into the volumes directory, so "volume.img" and "./mnt"
        // resolve against it and not against the test's working directory.
        const std::string inVolumes = "cd " + Volumes.GetPath() + " && " + ProgramPath();

        TerminalSession terminal;
        // No volume or directory is given on the command line, so the program has to prompt for
        // both and resolve whatever is typed.
        terminal.StartShellLine (inVolumes + " --mount -k '' --protect-hidden=no");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter volume path: ")) << terminal.Screen();
        terminal.SendLine ("volume.img");
        // The brackets are escaped so that they match literally in the awaited screen text.
        ASSERT_TRUE (terminal.WaitForScreen ("Enter mount directory \\[default\\]: ")) << terminal.Screen();
        terminal.SendLine ("./mnt");
        // The password prompt already shows the absolute path, so the typed relative name was
        // resolved before the volume was opened.
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password for " + volume + ": ")) << terminal.Screen();
        terminal.SendLine (Password);
        EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();

        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        // The mount point recorded is the absolute form of "./mnt", not the text that was typed.
        EXPECT_EQ (mountDirectory, Narrow (mounted->MountPoint));

        // The absolute form is the same volume, already mounted.
        const ProgramRun again = MountScripted (volume, { "--protect-hidden=no" });
        // Mounting by the absolute path must be refused as a duplicate, and the count of one
        // proves no second mount of the same file appeared.
        EXPECT_EQ (1, again.ExitCode);
        EXPECT_NE (std::string::npos, again.ErrorOutput.find ("is already mounted")) << again.ErrorOutput;
        EXPECT_EQ (1u, OwnMountedVolumes().size());

        terminal.StartShellLine (inVolumes + " -l volume.img");
        EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();
        // The surrounding newlines make the list line match a whole line, identical to the line
        // that ListLine builds for the absolute path.
        EXPECT_TRUE (terminal.WaitForScreen ("\n" + ListLine (volume) + "\n")) << terminal.Screen();

        terminal.StartShellLine (inVolumes + " -d volume.img");
        EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();
        EXPECT_FALSE (Listed (volume));
        // A relative name that was not resolved would have produced "No such volume" even if some
        // other route dismounted the volume.
        EXPECT_EQ (std::string::npos, terminal.Screen().find ("No such volume")) << terminal.Screen();
    }

    TEST_F (MountCommandWordsTest, ReadOnlyAskedStaysReadOnlyWhateverProtectionIsAskedBesides)
    {
        const std::string volume = CreateOuterVolume ("outer.img");
        // A snapshot of every byte of the image, compared after all three rounds to prove no
        // read-only mount changed it.
        const std::string before = ReadBytes (volume);

        // Each set adds a different way of asking for hidden-volume protection to "-m ro". Every
        // round must still end fully read-only.
        const std::vector<std::vector<std::string>> protections = {
            { "--protection-password=" + HiddenPassword },
            { "--protect-hidden=yes", "--protection-password=" + HiddenPassword },
            { "--protection-password=" + HiddenPassword, "--protection-keyfiles=" },
        };
        for (const std::vector<std::string>& protection : protections)
        {
            // With no filesystem mounted, the only access is the raw device, so the write below
            // goes straight to the volume's data.
            std::vector<std::string> options { "-m", "ro", "--filesystem=none" };
            options.insert (options.end(), protection.begin(), protection.end());
            const ProgramRun mount = MountScripted (volume, options);
            ASSERT_EQ (0, mount.ExitCode) << protection.front() << ": " << mount.ErrorOutput;

            const SharedPtr<VolumeInfo> mounted = Listed (volume);
            ASSERT_TRUE (mounted);
            EXPECT_EQ (VolumeProtection::ReadOnly, mounted->Protection) << protection.front();
            // A nonzero result means the 4096-byte write of 0xA5 at offset 0 was refused.
            EXPECT_NE (0, WriteDevice (Narrow (mounted->VirtualDevice), 0, std::vector<uint8_t> (4096, 0xA5))) << protection.front();

            const ProgramRun properties = Run ({ "-v", "-l", volume });
            EXPECT_NE (std::string::npos, properties.Output.find ("\nRead-Only: Yes\n")) << properties.Output;

            const ProgramRun dismount = Run ({ "-d", volume });
            // Each round dismounts, so the next round's mount is not refused as already mounted.
            EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        }
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 32 MiB images.
        EXPECT_TRUE (before == ReadBytes (volume)) << "a read-only mount wrote to the volume";
    }

    TEST_F (MountCommandWordsTest, CommandsWorkInEveryFormTheHelpShows)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        // The volume is given only through "--mount=PATH", with no positional argument.
        const ProgramRun mount = Run ({ "--non-interactive", "-p", Password, "-k", "", "--protect-hidden=no", "--mount=" + volume });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        ASSERT_TRUE (Listed (volume));

        // Each query pairs an argument form from the help with a piece of text its standard output
        // must contain.
        const struct
        {
            std::vector<std::string> Arguments;
            std::string Output;
        } queries[] = {
            { { "--list=" + volume }, ListLine (volume) + "\n" },
            { { "--volume-properties=" + volume }, "\nVolume: " + volume + "\n" },
            { { "-v", "--list=" + volume }, "\nRead-Only: No\n" },
        };
        for (const auto& query : queries)
        {
            const ProgramRun run = Run (query.Arguments);
            EXPECT_EQ (0, run.ExitCode) << query.Arguments.back() << ": " << run.ErrorOutput;
            EXPECT_NE (std::string::npos, run.Output.find (query.Output)) << query.Arguments.back() << ": " << run.Output;
            // A successful query must also write nothing at all to standard error.
            EXPECT_EQ ("", run.ErrorOutput);
        }

        const ProgramRun dismount = Run ({ "--dismount=" + volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        EXPECT_FALSE (Listed (volume));

        // After "--" nothing is an option, not even a path that looks like one.
        const ProgramRun ended = Run ({ "--non-interactive", "-l", "--", "--mount=" + volume });
        EXPECT_EQ (1, ended.ExitCode);
        EXPECT_EQ ("Error: No such volume is mounted.\n", ended.ErrorOutput);
    }

    TEST_F (MountCommandWordsTest, APasswordGivenOnTheCommandLineIsInNoArgumentListOfTheVolumeProcesses)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        // The four ways to spell the password option: separate short, attached short, long with
        // "=", and long with a separate value.
        const std::vector<std::vector<std::string>> forms = {
            { "-p", Password }, { "-p" + Password }, { "--password=" + Password }, { "--password", Password },
        };
        for (const std::vector<std::string>& form : forms)
        {
            std::vector<std::string> arguments { "--non-interactive" };
            arguments.insert (arguments.end(), form.begin(), form.end());
            arguments.insert (arguments.end(), { "-k", "", "--protect-hidden=no", volume });
            const ProgramRun mount = Run (arguments);
            ASSERT_EQ (0, mount.ExitCode) << form.front() << ": " << mount.ErrorOutput;

            // The volume's server and watcher processes are located by the volume's path.
            const VolumeProcesses processes = VolumeProcesses::Find (volume);
            ASSERT_TRUE (processes.Server) << form.front();
            ASSERT_TRUE (processes.Watcher) << form.front();
            for (const ProcessIdentity& process : { processes.Server, processes.Watcher })
            {
                const std::string commandLine = ReadBytes ("/proc/" + std::to_string (process.Id) + "/cmdline");
                // This check proves the process belongs to the volume, so that an absent password
                // below cannot pass just because the wrong process was read.
                EXPECT_NE (std::string::npos, commandLine.find (volume)) << "not the volume's process: " << commandLine;
                EXPECT_EQ (std::string::npos, commandLine.find (Password)) << form.front();
                // A second fixed string must also be absent from the argument list.
                EXPECT_EQ (std::string::npos, commandLine.find ("mount pass")) << form.front();
            }

            // Dismounting ends each round, so the next form's Find sees only the processes of its
            // own mount.
            EXPECT_EQ (0, Run ({ "-d", volume }).ExitCode);
        }
    }

    TEST_F (MountCommandWordsTest, TheListTellsAWriteRefusedByHiddenVolumeProtectionAndQuotesPathsOneWay)
    {
        // The name holds a space and an apostrophe, the two characters that force quoting.
        const std::string volume = CreateOuterVolume ("the outer's volume.img");
        std::string quoted = "'";
        // Quotes the path in single quotes, doubling each apostrophe. For example, a/b's c becomes
        // 'a/b''s c'.
        for (char character : volume)
            quoted += character == '\'' ? std::string ("''") : std::string (1, character);
        quoted += "'";

        // Protection is asked for with the hidden password, so the program knows where the hidden
        // volume lies and refuses writes to that area.
        const ProgramRun mount = MountScripted (volume, { "--filesystem=none", "--protect-hidden=yes", "--protection-password=" + HiddenPassword });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);

        const ProgramRun list = Run ({ "-l", volume });
        // The whole list output is one line: slot, the quoted path, the device, and "-" in the
        // mount point's place, since --filesystem=none mounts nothing.
        EXPECT_EQ (std::to_string (mounted->SlotNumber) + ": " + quoted + " " + Narrow (mounted->VirtualDevice) + " -\n", list.Output);

        ProgramRun properties = Run ({ "-v", "-l", volume });
        EXPECT_NE (std::string::npos, properties.Output.find ("\nVolume: " + quoted + "\n")) << properties.Output;
        // Before any write, the volume is read-write and protected.
        EXPECT_NE (std::string::npos, properties.Output.find ("\nRead-Only: No\nHidden Volume Protected: Yes\n")) << properties.Output;

        // A fixed seed of 25 makes the written bytes the same on every run.
        SeededRandom random (25);
        const uint64_t hiddenOffset = GetHiddenVolumeOffsetInOuter (OuterAndHidden().Size, OuterAndHidden());
        // Writing into the hidden volume's area must be refused by the protection.
        EXPECT_NE (0, WriteDevice (Narrow (mounted->VirtualDevice), hiddenOffset, random.Bytes (4096)));

        properties = Run ({ "-v", "-l", volume });
        EXPECT_EQ (0, properties.ExitCode);
        // After the refusal, the properties must report the whole volume as read-only, giving the
        // reason, and report the protection as having acted.
        EXPECT_NE (std::string::npos, properties.Output.find (
            "\nRead-Only: Yes (hidden volume protection refused a write; writes are refused until dismount)\n"
            "Hidden Volume Protected: Yes (damage prevented!)\n")) << properties.Output;

        const ProgramRun dismount = Run ({ "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode);
        // find returning 0 means the warning is the very first text on standard error.
        EXPECT_EQ (0u, dismount.ErrorOutput.find ("WARNING: Data were attempted to be saved to the hidden volume area")) << dismount.ErrorOutput;
    }

    // SIGINT at several moments of a mount typed at a terminal: the run that
    // ends with status 0 has the volume mounted and said so; any other has
    // left nothing mounted, attached or running.
    TEST_F (MountCommandWordsTest, CtrlCDuringAMountEitherEndsWithTheMountToldOrLeavesNothing)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string mountDirectory = MakeDirectory ("mnt");
        // The exact sentence a completed mount prints. Its presence on the screen decides how each
        // round is judged.
        const std::string told = "Volume \"" + volume + "\" has been mounted at " + mountDirectory;

        int mountedRounds = 0;
        // Delays in milliseconds before Ctrl+C, from none at all to 300, so the signal lands at
        // different stages of the mount.
        for (const int delay : { 0, 50, 100, 150, 200, 300 })
        {
            // Starts at -1 so a status that was never set cannot pass as 0 or 1.
            int status = -1;
            std::string screen;
            {
                // Its own directory lies in the fixture's: gone before the fixture looks.
                TerminalSession terminal;
                // The password and the mount directory are given on the command line, so no prompt
                // stands between the start and the signal.
                terminal.Start ({ ProgramPath(), "-v", "-p", Password, "-k", "", "--protect-hidden=no", volume, mountDirectory });
                std::this_thread::sleep_for (std::chrono::milliseconds (delay));
                terminal.SendKeys ("C-c");
                status = terminal.WaitForExit();
                // On success, the program waits up to one second for the told line, in case the
                // screen lags behind the exit.
                if (status == 0)
                    terminal.WaitForScreen (told, std::chrono::seconds (1));
                screen = terminal.Screen();
            }

            // A signal that comes once the mount is told may still end the
            // program on its way out: what was told stays mounted.
            if (status == 0 || screen.find (told) != std::string::npos)
            {
                ++mountedRounds;
                EXPECT_TRUE (Listed (volume)) << delay << " ms: " << screen;
                EXPECT_NE (std::string::npos, screen.find (told)) << delay << " ms: " << screen;
                // Dismounted here so that ExpectNothingLeft and the next round start from no
                // mount.
                EXPECT_EQ (0, Run ({ "-d", volume }).ExitCode);
            }
            else
            {
                // 130: the signal came before the program had its handler.
                EXPECT_TRUE (status == 1 || status == 130) << delay << " ms: " << status << "\n" << screen;
            }
            // Checked after every round, whichever way that round ended.
            ExpectNothingLeft();
        }
        // Printed and not asserted, since how many rounds complete depends on timing.
        std::cout << mountedRounds << " of 6 interrupted mounts completed" << std::endl;
    }

    // A mount refused for its slot says what holds it: the volume itself,
    // mounted already (in its own slot or another), or another volume.
    TEST_F (MountCommandWordsTest, ARefusedMountSaysWhereTheVolumeOrTheSlotIs)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string other = CreateProgramVolume ("other.img");
        // The first volume is mounted so that every case below meets a volume or slot already in
        // use.
        ASSERT_EQ (0, MountScripted (volume, { "--protect-hidden=no" }).ExitCode);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        const std::string slot = std::to_string (mounted->SlotNumber);
        // The expected message names the slot and mount point read from the listing, not assumed
        // values.
        const std::string alreadyMounted = "Error: The volume \"" + volume + "\" is already mounted, in slot " + slot + " at "
            + Narrow (mounted->MountPoint) + ".\n";

        const struct
        {
            const char* Name;
            std::string Volume;
            std::vector<std::string> Options;
            std::string ErrorOutput;
        } cases[] = {
            { "the volume again", volume, { "--protect-hidden=no" }, alreadyMounted },
            { "the volume again in its own slot", volume, { "--protect-hidden=no", "--slot=" + slot }, alreadyMounted },
            { "another volume in its slot", other, { "--protect-hidden=no", "--slot=" + slot },
                "Error: Volume slot " + slot + " is unavailable: the volume \"" + volume + "\" is mounted in it.\n" },
        };
        // Each refusal must exit 1, print nothing to standard output, and write exactly its
        // expected message.
        for (const auto& c : cases)
        {
            const ProgramRun again = MountScripted (c.Volume, c.Options);
            EXPECT_EQ (1, again.ExitCode) << c.Name;
            EXPECT_EQ ("", again.Output) << c.Name;
            EXPECT_EQ (c.ErrorOutput, again.ErrorOutput) << c.Name;
        }
        // The slot refusal must not have mounted the other volume anywhere.
        EXPECT_FALSE (Listed (other));
    }

    // A read-only mount of an ext4 volume whose journal waits to be
    // replayed (as a crash leaves it) says so and what to do; the
    // read-write mount it suggests then works.
    TEST_F (MountCommandWordsTest, AReadOnlyMountOfAJournalToReplaySaysSo)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        {
            // The volume is mounted only to reach its device. debugfs then sets ext4's
            // needs_recovery flag, which is how a journal waiting to be replayed is marked.
            const SharedPtr<VolumeInfo> bare = Mount (volume, Password, true);
            Process::Execute ("debugfs", { "-w", "-R", "feature needs_recovery", Narrow (bare->VirtualDevice) });
            Dismount (bare);
        }
        // Tracked only after the bare mount is gone, so the fixture takes down only the mounts
        // that come from the commands under test.
        Mounts.Track (volume);

        const ProgramRun readOnly = MountScripted (volume, { "--protect-hidden=no", "-m", "ro" });
        EXPECT_EQ (1, readOnly.ExitCode);
        EXPECT_EQ ("", readOnly.Output);
        EXPECT_EQ ("Error: The volume's filesystem cannot be mounted read-only: its journal holds changes to replay, left when the volume was not "
            "dismounted cleanly, and only a read-write mount replays them. Mount the volume once without read-only, dismount it, then mount it "
            "read-only.\n", readOnly.ErrorOutput);
        // The read-only refusal leaves no mount behind.
        EXPECT_FALSE (Listed (volume));

        // The read-write mount the message suggests must now succeed.
        const ProgramRun readWrite = MountScripted (volume, { "--protect-hidden=no" });
        EXPECT_EQ (0, readWrite.ExitCode) << readWrite.ErrorOutput;
        EXPECT_TRUE (Listed (volume));
    }

    // Each refusal names the volume and the directory it is about, says
    // what happened and what to do; nothing is mounted by it.
    TEST_F (MountCommandWordsTest, ARefusedMountOrChangeNamesItsVolumeAndWhatToDo)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string damaged = CreateProgramVolume ("damaged.img");
        // Only the primary header is damaged, so the backup header still opens with the password,
        // which the expected message depends on.
        DamagePrimaryHeader (damaged);
        const std::string taken = MakeDirectory ("taken");
        const std::string other = MakeDirectory ("other");
        const std::string free = MakeDirectory ("free");
        // Binding "other" onto "taken" puts a filesystem on "taken", so it counts as a directory
        // in use.
        BindMount takenByOther (other, taken, true);

        const struct
        {
            const char* Name;
            std::string Volume;
            std::vector<std::string> Arguments;
            // Each piece must appear in the error output. The xfs case is split in two because
            // mount(8)'s own text between the pieces varies.
            std::vector<std::string> Told;
        } cases[] = {
            { "a directory with a filesystem on it", volume, { "--protect-hidden=no", volume, taken },
                { "Error: The mount directory \"" + taken + "\" is in use: a filesystem is mounted on it.\n" } },
            // On a kernel without xfs, mount(8) says that instead.
            { "a filesystem of another type", volume, { "--protect-hidden=no", "--filesystem=xfs", volume, free },
                { "Error: The volume \"" + volume + "\" has not been mounted: its filesystem could not be mounted at " + free + ". mount: "
                    + free + ": ", "\nGive the filesystem's type with --filesystem, or mount the volume with --filesystem=none to reach its device.\n" } },
            { "a primary header damaged", damaged, { "--protect-hidden=no", damaged },
                { "Error: The volume \"" + damaged + "\" has not been mounted: its header is damaged, but the backup header embedded in it"
                    " opens with this password. Mount it with -m headerbak, then dismount it and repair its header with --restore-headers.\n" } },
        };
        for (const auto& c : cases)
        {
            // Built here rather than with MountScripted, because the cases give the volume and
            // directory themselves as positional arguments.
            std::vector<std::string> arguments { "--non-interactive", "-p", Password, "-k", "" };
            arguments.insert (arguments.end(), c.Arguments.begin(), c.Arguments.end());
            const ProgramRun refused = Run (arguments);
            EXPECT_EQ (1, refused.ExitCode) << c.Name;
            EXPECT_EQ ("", refused.Output) << c.Name;
            for (const std::string& told : c.Told)
                EXPECT_NE (std::string::npos, refused.ErrorOutput.find (told)) << c.Name << ":\n" << refused.ErrorOutput;
            EXPECT_FALSE (Listed (c.Volume)) << c.Name;
        }

        // What the damaged header's message advises works.
        const ProgramRun backup = MountScripted (damaged, { "-m", "headerbak", "--protect-hidden=no", "--filesystem=none" });
        EXPECT_EQ (0, backup.ExitCode) << backup.ErrorOutput;
        EXPECT_TRUE (Listed (damaged));

        // A mounted volume's password is not changed under its server.
        const ProgramRun change = Run ({ "--non-interactive", "-p", Password, "-k", "", "--new-password", "another password", "-C", damaged });
        EXPECT_EQ (1, change.ExitCode);
        EXPECT_EQ ("Error: The volume is mounted. Dismount it before changing its password or keyfiles.\n", change.ErrorOutput);
        EXPECT_EQ (0, Run ({ "-d", damaged }).ExitCode);
    }

    // -f cuts off only what is open, and a wait for holders to let go is
    // told before it begins; an idle volume is dismounted without a word.
    TEST_F (MountCommandWordsTest, AForcedDismountTellsTheHoldersItWaitsForAndNothingWhenIdle)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string mountDirectory = MakeDirectory ("mnt");

        // The same mount arguments are reused for both the idle and the held rounds.
        const std::vector<std::string> mount { "--non-interactive", "-p", Password, "-k", "", "--protect-hidden=no", volume, mountDirectory };
        ASSERT_EQ (0, Run (mount).ExitCode);
        // With nothing open on the volume, a forced dismount succeeds and prints nothing.
        const ProgramRun idle = Run ({ "--non-interactive", "-d", "-f", volume });
        EXPECT_EQ (0, idle.ExitCode) << idle.ErrorOutput;
        EXPECT_EQ ("", idle.Output);
        EXPECT_EQ ("", idle.ErrorOutput);
        EXPECT_FALSE (Listed (volume));

        ASSERT_EQ (0, Run (mount).ExitCode);
        // A child process holds the mount directory as its working directory, making the volume
        // busy.
        const pid_t holder = fork();
        ASSERT_NE (-1, holder);
        if (holder == 0)
        {
            // The child waits in pause until it is killed. _exit skips atexit handlers and static
            // destructors, so the child never runs the parent's test teardown.
            if (chdir (mountDirectory.c_str()) == 0)
                pause();
            _exit (0);
        }
        const std::string held = "/proc/" + std::to_string (holder) + "/cwd";
        // Polls for up to 500 checks of 10 ms, about 5 s, until the child's cwd link shows the
        // mount directory, so the dismount starts only once the hold is in place.
        for (int check = 0; check < 500 && ReadLink (held) != mountDirectory; ++check)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        // The child is killed only after the forced dismount returns, so the hold lasts the whole
        // wait.
        const ProgramRun busy = Run ({ "--non-interactive", "-d", "-f", volume });
        kill (holder, SIGKILL);
        // Reaping the killed child keeps it from lingering as a zombie holding a process slot.
        waitpid (holder, nullptr, 0);
        // Held to the end: the wait ends with the holders named.
        EXPECT_EQ (1, busy.ExitCode);
        EXPECT_NE (std::string::npos, busy.ErrorOutput.find ("has not been dismounted completely")) << busy.ErrorOutput;
        // Standard output must begin by naming the holder's process id, before the wait starts.
        EXPECT_EQ (0u, busy.Output.find ("Volume \"" + volume + "\" is in use, held by " + std::to_string (holder) + " (")) << busy.Output;
        EXPECT_NE (std::string::npos, busy.Output.find ("dismounting it by force and waiting for them to let go of it...\n")) << busy.Output;

        // With the holder gone, a plain dismount finishes what the forced one could not.
        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", volume }).ExitCode);
        ExpectNothingLeft();
    }
}
