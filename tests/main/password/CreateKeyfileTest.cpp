// The keyfile command of the built program: a new keyfile that mounts a
// volume, and an existing file that is never replaced without a yes.

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "tests/main/ChangePasswordFixture.h"
#include "tests/support/TerminalSession.h"

namespace Varnholde
{
    namespace
    {
        // Gathers the names in a directory, "." and ".." included. A directory that cannot be
        // opened gives an empty set, so the comparison that uses it fails instead of the helper.
        std::set<std::string> DirectoryEntries (const std::string& path)
        {
            std::set<std::string> entries;
            DIR* directory = opendir (path.c_str());
            if (!directory)
                return entries;
            // readdir returns null at the end of the listing, which ends the loop.
            while (const dirent* entry = readdir (directory))
                entries.insert (entry->d_name);
            closedir (directory);
            return entries;
        }

        // The exact success line. The interactive case expects it straight after the overwrite
        // question.
        const std::string KeyfileCreated = "Keyfile has been successfully created.\n";

        class CreateKeyfileTest : public CredentialCommandTest
        {
        protected:
            // Runs the keyfile command with the given text on standard input. Unless interactive
            // is true, "--non-interactive" goes first, so an existing file is refused rather than
            // asked about.
            ProgramRun CreateKeyfile (const std::string& path, const std::string& input = std::string(), bool interactive = false)
            {
                std::vector<std::string> arguments { RandomSourceOption(), "--create-keyfile", path };
                if (!interactive)
                    arguments.insert (arguments.begin(), "--non-interactive");
                return Run (arguments, input);
            }
        };
    }

    TEST_F (CreateKeyfileTest, NewKeyfileIsPrivateAndMountsTheVolume)
    {
        const std::string keyfile = Volumes / "keyfile";
        const ProgramRun create = CreateKeyfile (keyfile);
        EXPECT_EQ (0, create.ExitCode) << create.ErrorOutput;
        EXPECT_EQ (KeyfileCreated, create.Output);
        EXPECT_EQ ("", create.ErrorOutput);

        struct stat status;
        ASSERT_EQ (0, stat (keyfile.c_str(), &status));
        // Masking with 07777 drops the file-type bits and leaves only the permission bits: read
        // and write for the owner, nothing for anyone else.
        EXPECT_EQ (0600u, status.st_mode & 07777u);
        // The new keyfile is 64 bytes long.
        EXPECT_EQ (64, status.st_size);

        const std::string volume = CreateVolume ("volume.img");
        // The same password is kept and the new keyfile is added, so from now on the volume needs
        // both.
        const ProgramRun change = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password,
            "--new-password", Password, "--new-keyfiles", keyfile, "--change", volume });
        ASSERT_EQ (0, change.ExitCode) << change.ErrorOutput;

        // Without the keyfile the mount fails, and the volume does not appear as mounted.
        const ProgramRun withoutKeyfile = Run ({ "--non-interactive", "--protect-hidden=no", "--filesystem=none", "-p", Password, volume });
        EXPECT_EQ (1, withoutKeyfile.ExitCode);
        EXPECT_FALSE (bool (Listed (volume)));

        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "--filesystem=none", "-p", Password, "-k", keyfile, volume });
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_TRUE (bool (Listed (volume)));
    }

    TEST_F (CreateKeyfileTest, ExistingFileIsReplacedOnlyOnAYes)
    {
        const std::string keyfile = Volumes / "keyfile";
        const std::string original = "a keyfile a volume depends on";
        // The exact question the program writes to its output when run interactively. No line
        // break follows it, because the answer comes from standard input.
        const std::string question = "The file \"" + keyfile + "\" already exists. Overwrite it? (y=Yes/n=No) [No]: ";

        WriteBytes (keyfile, original);

        // Without interaction the existing file is refused with an error and no question, and its
        // content is untouched.
        const ProgramRun refused = CreateKeyfile (keyfile);
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("", refused.Output);
        EXPECT_EQ ("Error: The file \"" + keyfile + "\" already exists.\n", refused.ErrorOutput);
        EXPECT_EQ (original, ReadBytes (keyfile));

        // Answering "n" exits 1 with no error output and leaves the file as it was.
        const ProgramRun declined = CreateKeyfile (keyfile, "n\n", true);
        EXPECT_EQ (1, declined.ExitCode);
        EXPECT_EQ (question, declined.Output);
        EXPECT_EQ ("", declined.ErrorOutput);
        EXPECT_EQ (original, ReadBytes (keyfile));

        // Answering "y" replaces the content with 64 new bytes.
        const ProgramRun accepted = CreateKeyfile (keyfile, "y\n", true);
        EXPECT_EQ (0, accepted.ExitCode) << accepted.ErrorOutput;
        EXPECT_EQ (question + KeyfileCreated, accepted.Output);
        const std::string replaced = ReadBytes (keyfile);
        EXPECT_EQ (64u, replaced.size());
        EXPECT_NE (original, replaced);
    }

    // A keyfile that cannot be written whole (no file may grow here) leaves
    // the file it was to replace as it was, and nothing beside it.
    TEST_F (CreateKeyfileTest, AKeyfileThatFailsHalfWayLeavesTheOldFileAsItWas)
    {
        // A directory of its own, so that the listing afterwards shows only what this run left
        // behind.
        const std::string keys = Volumes / "keys";
        ASSERT_EQ (0, mkdir (keys.c_str(), 0700));
        const std::string keyfile = keys + "/keyfile";
        const std::string original = "a keyfile a volume depends on";
        WriteBytes (keyfile, original);

        // Its messages cannot reach the run's output files either: the exit status tells.
        const std::vector<std::string> withoutFileGrowth { "/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "sh" };
        // The shell ignores SIGXFSZ, so a write past the limit fails instead of killing the
        // process. It then limits file size to 0 and execs the program, with "sh" filling $0. The
        // "y\n" answers the overwrite question.
        const ProgramRun failed = RunThrough (withoutFileGrowth, { RandomSourceOption(), "--create-keyfile", keyfile }, "y\n");
        EXPECT_EQ (1, failed.ExitCode);
        EXPECT_EQ (original, ReadBytes (keyfile));
        // Besides the untouched old content, no other file is left in the directory.
        EXPECT_EQ ((std::set<std::string> { ".", "..", "keyfile" }), DirectoryEntries (keys));
    }

    // An empty line at the filename prompt ends the command with exit 0 and creates nothing; the
    // output holds only the prompt.
    TEST_F (CreateKeyfileTest, EmptyAnswerCreatesNothing)
    {
        const ProgramRun run = Run ({ RandomSourceOption(), "--create-keyfile" }, "\n");
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_EQ ("Enter filename: ", run.Output);
        EXPECT_EQ ("", run.ErrorOutput);
    }

    // A script is never asked: without a path it is told what it lacks.
    TEST_F (CreateKeyfileTest, AScriptWithoutAPathIsToldWhatIsMissing)
    {
        // The line on standard input is there to show that it is not read: the run fails at once
        // and names the missing FILE_PATH.
        const ProgramRun run = Run ({ "--non-interactive", RandomSourceOption(), "--create-keyfile" }, "a line that must not be read\n");
        EXPECT_EQ (1, run.ExitCode);
        EXPECT_EQ ("", run.Output);
        EXPECT_EQ ("Error: A required argument is missing:\nFILE_PATH\n", run.ErrorOutput);
    }

    // A keyfile goes to a regular file or a new one; a directory, a FIFO,
    // or a path in a directory that does not exist is refused and stays.
    TEST_F (CreateKeyfileTest, APathThatCannotTakeAKeyfileIsRefused)
    {
        const std::string directory = Volumes / "directory";
        ASSERT_EQ (0, mkdir (directory.c_str(), 0700));
        const std::string fifo = Volumes / "fifo";
        ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));

        const struct
        {
            std::string Path;
            std::string Error;
        } cases[] = {
            { directory, "Error: \"" + directory + "\" is a directory, not a regular file: nothing is written to it.\n" },
            { fifo, "Error: \"" + fifo + "\" is a FIFO, not a regular file: nothing is written to it.\n" },
            { Volumes / "missing/keyfile", "Error: The directory \"" + (Volumes / "missing") + "\" does not exist.\n" },
        };
        // Each path is refused with its own message, exit 1 and no output.
        for (const auto& c : cases)
        {
            const ProgramRun refused = CreateKeyfile (c.Path);
            EXPECT_EQ (1, refused.ExitCode) << c.Path;
            EXPECT_EQ ("", refused.Output) << c.Path;
            EXPECT_EQ (c.Error, refused.ErrorOutput) << c.Path;
        }

        struct stat status;
        // lstat, which does not follow links, confirms that the directory and the FIFO are still
        // what they were.
        EXPECT_TRUE (lstat (directory.c_str(), &status) == 0 && S_ISDIR (status.st_mode));
        EXPECT_TRUE (lstat (fifo.c_str(), &status) == 0 && S_ISFIFO (status.st_mode));
    }

    // At a terminal the path is asked, and checked, before the random
    // characters: one that cannot take the keyfile is told and asked again.
    TEST_F (CreateKeyfileTest, ATypedPathIsCheckedBeforeTheRandomCharacters)
    {
        const std::string keyfile = Volumes / "keyfile";

        TerminalSession terminal;
        // Without the random source option, the program asks for typed random characters once it
        // has a usable path.
        terminal.Start ({ ProgramPath(), "--create-keyfile" });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter filename: ")) << terminal.Screen();
        // The test's Volumes directory itself is given as the path, and it is refused because it
        // is a directory.
        terminal.SendLine (Volumes.GetPath());
        ASSERT_TRUE (terminal.WaitForScreen ("is a directory, not a regular file: nothing is written to it\\.\nEnter filename: ")) << terminal.Screen();
        // The request for random characters must not have appeared yet, so the path was checked
        // before it.
        EXPECT_EQ (std::string::npos, terminal.Screen().find ("randomly chosen characters")) << terminal.Screen();
        terminal.SendLine (keyfile);
        ASSERT_TRUE (terminal.WaitForScreen ("randomly chosen characters")) << terminal.Screen();
        // A line of 320 characters answers the request for random characters.
        terminal.SendLine (std::string (320, 'r'));
        ASSERT_TRUE (terminal.WaitForScreen (KeyfileCreated)) << terminal.Screen();
        EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();

        struct stat status;
        ASSERT_EQ (0, stat (keyfile.c_str(), &status));
        EXPECT_EQ (64, status.st_size);
    }
}
