// Header backup and restore of the built program: the backup file, a
// restore from it and from the backup embedded in the volume, which bytes
// of the host change, and what is refused. A script gives the password,
// keyfiles and backup file on the command line; the dialogue reads them
// from standard input or a terminal.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/main/ChangePasswordFixture.h"
#include "tests/support/TerminalSession.h"
#include "tests/support/mount/OtherMountNamespace.h"
#include "volume/VolumeLayout.h"

namespace Varnholde
{
    namespace
    {
        // Success lines that the program prints on standard output; the tests look for them with
        // find rather than matching the whole output.
        const std::string BackedUp = "Volume header backup has been successfully created.";
        const std::string Restored = "The volume header has been successfully restored.";

        // Runs the built program on volume files through CredentialCommandTest. It checks exit
        // codes, exact output and the host's bytes before and after each run.
        class HeaderBackupTest : public CredentialCommandTest
        {
        protected:
            // As a script that may replace the file.
            ProgramRun Backup (const std::string& volume, const std::string& backupPath, const std::string& randomSource)
            {
                // --force lets the backup replace an existing file, and -k "" gives no keyfiles,
                // so no question is left to ask. The random source is a parameter so that a test
                // can give one that does not exist.
                return Run ({ "--non-interactive", "--force", "--random-source=" + randomSource, "-p", Password, "-k", "",
                    "--backup-headers", volume, backupPath });
            }

            // The dialogue, answered from standard input.
            ProgramRun Restore (const std::string& volume, const std::string& input)
            {
                // There is no -p, so the dialogue takes every answer from input, one line each. In
                // "2\ny\n" + path + "\n" + password + "\n\n", the 2 picks the backup file over the
                // embedded backup and the y confirms. The path and password come next, and the
                // empty line takes the default of the next question.
                return Run ({ RandomSourceOption(), "--restore-headers", volume }, input);
            }

            // What stands in for a backup made earlier: a file of a backup's size.
            static std::string EarlierBackup ()
            {
                // A backup's size is what lets an existing file be replaced at all. The single
                // repeated byte makes any change to the file show.
                return std::string (2 * HeaderSize, 'e');
            }

            // Whether a block of the backup file is a header this password opens.
            static bool DecryptsWith (const std::string& block, const std::string& password)
            {
                // Tries the block as the header of a normal volume in the V2 layout, with every
                // key derivation, algorithm and mode that layout supports. The result is Decrypt's
                // verdict.
                VolumeLayoutV2Normal layout;
                const ConstBufferPtr data (reinterpret_cast<const byte*> (block.data()), block.size());
                return layout.GetHeader()->Decrypt (data, *PasswordOf (password), layout.GetSupportedKeyDerivationFunctions(),
                    layout.GetSupportedEncryptionAlgorithms(), layout.GetSupportedEncryptionModes());
            }

            // The names are sorted because readdir gives no order; "." and ".." are dropped. A
            // directory that cannot be opened gives an empty list, which is how a missing
            // directory reads as empty.
            static std::vector<std::string> FileNames (const std::string& directory)
            {
                std::vector<std::string> names;
                DIR* listing = opendir (directory.c_str());
                if (!listing)
                    return names;
                while (const dirent* entry = readdir (listing))
                {
                    const std::string name = entry->d_name;
                    if (name != "." && name != "..")
                        names.push_back (name);
                }
                closedir (listing);
                std::sort (names.begin(), names.end());
                return names;
            }
        };
    }

    // The backup is taken before a password change. Restoring it must bring back the old password
    // in place of the new one, while changing no byte outside the normal header areas.
    TEST_F (HeaderBackupTest, BackupRestoresTheOldPasswordAndOnlyHeaderAreasChange)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        const std::string backupPath = Volumes / "headers";

        const ProgramRun backup = Backup (volume, backupPath, RandomSource);
        ASSERT_EQ (0, backup.ExitCode) << backup.ErrorOutput;
        EXPECT_NE (std::string::npos, backup.Output.find (BackedUp));
        EXPECT_EQ ("", backup.ErrorOutput);

        const std::string headers = ReadBytes (backupPath);
        ASSERT_EQ (2 * HeaderSize, headers.size());
        // The first half of the backup is the normal volume's header, which opens with the
        // volume's password; the second half does not.
        EXPECT_TRUE (DecryptsWith (headers.substr (0, HeaderSize), Password));
        EXPECT_FALSE (DecryptsWith (headers.substr (HeaderSize), Password));
        struct stat status;
        ASSERT_EQ (0, stat (backupPath.c_str(), &status));
        // The mask 07777 drops the file-type bits, so the test compares only permission bits:
        // owner read and write, and nothing for anyone else.
        EXPECT_EQ (0600u, status.st_mode & 07777u);

        const std::string original = ReadBytes (volume);
        // The backup is not a byte copy of the volume's header: its first 64 bytes differ from the
        // primary header's.
        EXPECT_NE (original.substr (0, 64), headers.substr (0, 64));

        const ProgramRun change = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "--new-password", NewPassword, "--change", volume });
        ASSERT_EQ (0, change.ExitCode) << change.ErrorOutput;
        const std::string changed = ReadBytes (volume);

        const ProgramRun restore = Restore (volume, "2\ny\n" + backupPath + "\n" + Password + "\n\n");
        EXPECT_EQ (0, restore.ExitCode) << restore.ErrorOutput;
        EXPECT_NE (std::string::npos, restore.Output.find (Restored));
        EXPECT_EQ ("", restore.ErrorOutput);

        EXPECT_TRUE (Opens (volume, Password));
        EXPECT_TRUE (Opens (volume, Password, {}, true));
        EXPECT_FALSE (Opens (volume, NewPassword));

        const std::string restored = ReadBytes (volume);
        EXPECT_TRUE (ChangesOnlyWithin (changed, restored, NormalHeaderAreas (changed.size())));
        // The embedded backup header starts 2 * HeaderSize before the end of the host; this is its
        // offset in the restored bytes.
        const size_t backupHeader = restored.size() - 2 * HeaderSize;
        EXPECT_NE (headers.substr (0, 64), restored.substr (0, 64));
        // The restored primary header and the embedded copy differ in their first 64 bytes, so
        // each copy is written encrypted on its own.
        EXPECT_NE (restored.substr (0, 64), restored.substr (backupHeader, 64));
    }

    TEST_F (HeaderBackupTest, HiddenVolumeHeaderIsBackedUpAndRestoredInItsOwnAreas)
    {
        TestVolumeSpec volumeSpec = NormalVolume();
        // 4 << 20 is 4194304 bytes of hidden volume inside the outer one.
        volumeSpec.HiddenSize = 4 << 20;
        volumeSpec.HiddenPassword = "hidden password";
        const std::string volume = CreateVolume ("volume.img", volumeSpec);
        const std::string backupPath = Volumes / "headers";

        const ProgramRun backup = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "",
            "--protection-password=" + volumeSpec.HiddenPassword, "--backup-headers", volume, backupPath });
        ASSERT_EQ (0, backup.ExitCode) << backup.ErrorOutput;
        const std::string headers = ReadBytes (backupPath);
        ASSERT_EQ (2 * HeaderSize, headers.size());
        // With a hidden volume, the second half holds the hidden header, which the outer password
        // does not open.
        EXPECT_FALSE (DecryptsWith (headers.substr (HeaderSize), Password));

        const std::string before = ReadBytes (volume);
        const ProgramRun restore = Restore (volume, "2\ny\n" + backupPath + "\n" + volumeSpec.HiddenPassword + "\n\n");
        EXPECT_EQ (0, restore.ExitCode) << restore.ErrorOutput;

        const std::string after = ReadBytes (volume);
        const size_t size = before.size();
        // A restore made with the hidden password may change only the hidden header's two places:
        // [HeaderSize, 2 * HeaderSize) at the start of the host, and the last HeaderSize bytes.
        EXPECT_TRUE (ChangesOnlyWithin (before, after, { { HeaderSize, 2 * HeaderSize }, { size - HeaderSize, size } }));
        EXPECT_NE (before.substr (HeaderSize, 64), after.substr (HeaderSize, 64));
        EXPECT_NE (before.substr (size - HeaderSize, 64), after.substr (size - HeaderSize, 64));
        EXPECT_TRUE (Opens (volume, volumeSpec.HiddenPassword));
        EXPECT_TRUE (Opens (volume, volumeSpec.HiddenPassword, {}, true));
        // The outer volume still opens with its own password, so its header was left alone.
        EXPECT_TRUE (Opens (volume, Password));
    }

    // The earlier backup lies in a directory of its own, so any temporary file left beside it
    // would show in FileNames.
    TEST_F (HeaderBackupTest, ExistingBackupStaysWholeUntilTheNewOneIsReady)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string backupDirectory = Volumes / "backups";
        ASSERT_EQ (0, mkdir (backupDirectory.c_str(), 0700));
        const std::string backupPath = backupDirectory + "/headers";
        WriteBytes (backupPath, EarlierBackup());

        const ProgramRun failed = Backup (volume, backupPath, Volumes / "no such source");
        EXPECT_EQ (1, failed.ExitCode);
        // The random source was refused before anything was written.
        EXPECT_NE (std::string::npos, failed.ErrorOutput.find ("no such source")) << failed.ErrorOutput;
        EXPECT_TRUE (EarlierBackup() == ReadBytes (backupPath));
        // A failed run leaves only the earlier file: no partial or temporary file remains.
        EXPECT_EQ (std::vector<std::string> { "headers" }, FileNames (backupDirectory));

        const ProgramRun replaced = Backup (volume, backupPath, RandomSource);
        EXPECT_EQ (0, replaced.ExitCode) << replaced.ErrorOutput;
        EXPECT_EQ (2 * HeaderSize, ReadBytes (backupPath).size());
        // After a successful replacement there is still one name, so the new content took the old
        // name and the file written first is gone.
        EXPECT_EQ (std::vector<std::string> { "headers" }, FileNames (backupDirectory));
    }

    // Any name the filesystem takes (255 bytes) can take a backup, new or
    // replaced: the file written first beside it has a short name of its
    // own, and is gone afterwards.
    TEST_F (HeaderBackupTest, TheLongestNameTheFilesystemTakesTakesABackup)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string backupDirectory = Volumes / "backups";
        ASSERT_EQ (0, mkdir (backupDirectory.c_str(), 0700));
        // 255 bytes, all 'h'. A temporary name built by adding to this one would be too long for
        // the filesystem.
        const std::string name (255, 'h');
        const std::string backupPath = backupDirectory + "/" + name;

        // The first pass creates the file; the second replaces the file the first pass made.
        for (const char* run : { "new", "replaced" })
        {
            SCOPED_TRACE (run);
            const ProgramRun backup = Backup (volume, backupPath, RandomSource);
            EXPECT_EQ (0, backup.ExitCode) << backup.ErrorOutput;
            EXPECT_EQ ("", backup.ErrorOutput);
            const std::string headers = ReadBytes (backupPath);
            ASSERT_EQ (2 * HeaderSize, headers.size());
            EXPECT_TRUE (DecryptsWith (headers.substr (0, HeaderSize), Password));
            EXPECT_EQ (std::vector<std::string> { name }, FileNames (backupDirectory));
        }
    }

    // A backup goes to a regular file or to a new one: whatever else the
    // path names is refused, --force or not, and stays as it was; so does
    // the volume, which never becomes its own backup, whatever name or hard
    // link reaches it.
    TEST_F (HeaderBackupTest, ABackupNeverReplacesTheVolumeOrWhatIsNoRegularFile)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string targets = Volumes / "targets";
        ASSERT_EQ (0, mkdir (targets.c_str(), 0700));
        const std::string alias = Volumes / "alias";
        // The alias is a symbolic link to the whole volumes directory, so alias/volume.img reaches
        // the volume by a path that differs from the volume's own.
        ASSERT_EQ (0, symlink (Volumes.GetPath().c_str(), alias.c_str()));
        const std::string hardLink = targets + "/hard-link.img";
        // A hard link to the volume is a second name for the same file. This call comes before the
        // local named link is declared, so it still reaches the system function.
        ASSERT_EQ (0, link (volume.c_str(), hardLink.c_str()));
        const std::string device = targets + "/null";
        ASSERT_EQ (0, mknod (device.c_str(), S_IFCHR | 0600, makedev (1, 3)));
        const std::string directory = targets + "/directory";
        ASSERT_EQ (0, mkdir (directory.c_str(), 0700));
        const std::string fifo = targets + "/fifo";
        ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));
        const std::string link = targets + "/link";
        // The link points at a name that is never created, so a writer that followed it would
        // create a new file there.
        ASSERT_EQ (0, symlink ((Volumes / "elsewhere").c_str(), link.c_str()));
        const std::string missingDirectory = targets + "/missing";

        // Each case pairs a target with the exact error expected on standard error. Every case
        // runs both with and without --force, and nothing may appear on standard output.
        const struct
        {
            std::string Target;
            std::string Error;
        } cases[] = {
            { volume, "Error: \"" + volume + "\" is the volume itself: choose another file.\n" },
            { alias + "/volume.img", "Error: \"" + alias + "/volume.img\" is the volume itself: choose another file.\n" },
            { hardLink, "Error: \"" + hardLink + "\" is the volume itself: choose another file.\n" },
            { device, "Error: \"" + device + "\" is a device, not a regular file: nothing is written to it.\n" },
            { directory, "Error: \"" + directory + "\" is a directory, not a regular file: nothing is written to it.\n" },
            { fifo, "Error: \"" + fifo + "\" is a FIFO, not a regular file: nothing is written to it.\n" },
            { link, "Error: \"" + link + "\" is a symbolic link, not a regular file: nothing is written to it.\n" },
            { missingDirectory + "/headers", "Error: The directory \"" + missingDirectory + "\" does not exist.\n" },
        };

        const std::string volumeBytes = ReadBytes (volume);
        for (const auto& c : cases)
        {
            for (const bool force : { false, true })
            {
                SCOPED_TRACE (c.Target + (force ? " with --force" : ""));
                // Apart from --force, the arguments are complete and non-interactive, so the
                // program can only refuse, never ask.
                std::vector<std::string> arguments { "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--backup-headers", volume, c.Target };
                if (force)
                    arguments.insert (arguments.begin(), "--force");

                const ProgramRun run = Run (arguments);
                EXPECT_EQ (1, run.ExitCode);
                EXPECT_EQ ("", run.Output);
                EXPECT_EQ (c.Error, run.ErrorOutput);
            }
        }

        EXPECT_TRUE (volumeBytes == ReadBytes (volume));
        EXPECT_TRUE (Opens (volume, Password));
        struct stat status;
        // Each target is checked with lstat afterwards, so a symbolic link is seen as itself, and
        // every target must still be of its kind. The device keeps its numbers, the directory
        // stays empty, and the missing directory was not created.
        ASSERT_EQ (0, lstat (device.c_str(), &status));
        EXPECT_TRUE (S_ISCHR (status.st_mode) && status.st_rdev == makedev (1, 3));
        ASSERT_EQ (0, lstat (directory.c_str(), &status));
        EXPECT_TRUE (S_ISDIR (status.st_mode));
        EXPECT_EQ (std::vector<std::string>(), FileNames (directory));
        ASSERT_EQ (0, lstat (fifo.c_str(), &status));
        EXPECT_TRUE (S_ISFIFO (status.st_mode));
        ASSERT_EQ (0, lstat (link.c_str(), &status));
        EXPECT_TRUE (S_ISLNK (status.st_mode));
        EXPECT_NE (0, lstat (missingDirectory.c_str(), &status));
        // No temporary file is left beside any of them.
        EXPECT_EQ ((std::vector<std::string> { "directory", "fifo", "hard-link.img", "link", "null" }), FileNames (targets));
        // find returns 0 only when a name starts with the prefix, so this checks that no temporary
        // entry was left in the volumes directory.
        for (const std::string& name : FileNames (Volumes.GetPath()))
            EXPECT_NE (0u, name.find (".varnholde-")) << name;
    }

    // At a terminal a backup file that cannot be written is told as soon as
    // it is typed, before the random characters are asked for, and the
    // question comes again; Ctrl+C at the random characters leaves the
    // earlier backup as it was.
    TEST_F (HeaderBackupTest, ATypedBackupFileIsCheckedBeforeTheRandomCharacters)
    {
        // The earlier backup must survive the Ctrl+C further down, byte for byte.
        const std::string volume = CreateVolume ("volume.img");
        const std::string missing = Volumes / "missing";
        const std::string backupPath = Volumes / "headers";
        WriteBytes (backupPath, EarlierBackup());

        TerminalSession terminal;
        // The password and keyfiles come on the command line but the backup file does not, so the
        // program asks for the file at the terminal. The patterns passed to WaitForScreen are
        // regular expressions, which is why ? [ ] and . are escaped.
        terminal.Start ({ ProgramPath(), "-p", Password, "-k", "", "--backup-headers", volume });
        ASSERT_TRUE (terminal.WaitForScreen ("Does the volume contain a hidden volume\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << terminal.Screen();
        // The empty answer takes the default, No, for the hidden volume; the next empty answer
        // takes Yes at the confirmation.
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("\\[Yes\\]: "));
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter filename: "));
        terminal.SendLine (missing + "/headers");
        ASSERT_TRUE (terminal.WaitForScreen ("Error: The directory \"" + missing + "\" does not exist\\.\nEnter filename: ")) << terminal.Screen();
        terminal.SendLine (volume);
        ASSERT_TRUE (terminal.WaitForScreen ("Error: \"" + volume + "\" is the volume itself: choose another file\\.\nEnter filename: "))
            << terminal.Screen();
        // Both bad names were refused before the random characters were asked for.
        EXPECT_EQ (std::string::npos, terminal.Screen().find ("randomly chosen characters")) << terminal.Screen();
        terminal.SendLine (backupPath);
        ASSERT_TRUE (terminal.WaitForScreen ("already exists\\. Overwrite it\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << terminal.Screen();
        terminal.SendLine ("y");
        ASSERT_TRUE (terminal.WaitForScreen ("randomly chosen characters")) << terminal.Screen();
        // The interrupt comes while the random characters are asked for, after the overwrite was
        // agreed to. The run must still end with status 1, echo back on, and the earlier file
        // untouched.
        terminal.SendKeys ("C-c");

        EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
        EXPECT_TRUE (terminal.IsEchoOn());
        EXPECT_TRUE (EarlierBackup() == ReadBytes (backupPath));
        for (const std::string& name : FileNames (Volumes.GetPath()))
            EXPECT_NE (0u, name.find (".varnholde-")) << name;
    }

    TEST_F (HeaderBackupTest, RestoreFromTheEmbeddedBackupWritesOnlyThePrimaryHeader)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string original = ReadBytes (volume);
        // With the primary header damaged, the volume no longer opens, and only the backup
        // embedded in the volume can bring it back.
        DamagePrimaryHeader (volume);
        ASSERT_FALSE (Opens (volume, Password));
        const std::string damaged = ReadBytes (volume);

        // The 1 picks the embedded backup. The wrong password is told and asked again, and each
        // password is followed by an empty line for the question after it.
        const ProgramRun restore = Restore (volume, "1\nwrong password\n\n" + Password + "\n\n");
        EXPECT_EQ (0, restore.ExitCode) << restore.ErrorOutput;
        EXPECT_NE (std::string::npos, restore.Output.find ("Incorrect password or not a Varnholde volume."));
        EXPECT_NE (std::string::npos, restore.Output.find (Restored));
        EXPECT_EQ ("", restore.ErrorOutput);

        EXPECT_TRUE (Opens (volume, Password));
        const std::string restored = ReadBytes (volume);
        // Only the primary header's area [0, HeaderSize) may change.
        EXPECT_TRUE (ChangesOnlyWithin (damaged, restored, { { 0, HeaderSize } }));
        // The restored primary header differs from the one first written, so it was written newly
        // encrypted.
        EXPECT_NE (original.substr (0, 64), restored.substr (0, 64));
    }

    TEST_F (HeaderBackupTest, RestoreRefusesAMountedVolumeAndABackupOfWrongSize)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string shortBackup = Volumes / "short";
        WriteBytes (shortBackup, std::string (512, 'x'));

        // 512 bytes is not a backup's size, so the file is refused before any password is asked.
        // The input then runs out at the next "Enter filename" question, which adds the second
        // error.
        const ProgramRun wrongSize = Restore (volume, "2\ny\n" + shortBackup + "\n");
        EXPECT_EQ (1, wrongSize.ExitCode);
        EXPECT_EQ (std::string::npos, wrongSize.Output.find ("Enter password"));
        EXPECT_EQ ("Error: The size of the volume header backup file is incorrect.\nError: The input ended before the question was answered.\n", wrongSize.ErrorOutput);

        // A typed file that is none is told too, and asked again, before any password.
        const std::string fifo = Volumes / "fifo";
        ASSERT_EQ (0, mkfifo (fifo.c_str(), 0600));
        // Trace: the FIFO is refused as not a regular file and the name is asked again; the short
        // file is refused for its size and asked again. The input then ends, which makes three
        // "Enter filename: " prompts.
        const ProgramRun asked = Restore (volume, "2\ny\n" + fifo + "\n" + shortBackup + "\n");
        EXPECT_EQ (1, asked.ExitCode);
        EXPECT_EQ (std::string::npos, asked.Output.find ("Enter password"));
        EXPECT_EQ ("Error: \"" + fifo + "\" is not a regular file, so it holds no header backup.\n"
            "Error: The size of the volume header backup file is incorrect.\nError: The input ended before the question was answered.\n", asked.ErrorOutput);
        EXPECT_NE (std::string::npos, asked.Output.find ("Enter filename: Enter filename: Enter filename: ")) << asked.Output;

        Mount (volume, Password, true);
        const std::string before = ReadBytes (volume);
        // A mounted volume is refused before any question is asked: nothing goes to standard
        // output and the host keeps every byte.
        const ProgramRun mounted = Restore (volume, "1\n" + Password + "\n\n");
        EXPECT_EQ (1, mounted.ExitCode);
        EXPECT_EQ ("", mounted.Output);
        EXPECT_EQ ("Error: The volume is mounted. Dismount it before restoring its header.\n", mounted.ErrorOutput);
        EXPECT_EQ (before, ReadBytes (volume));
    }

    TEST_F (HeaderBackupTest, InteractiveBackupAtATerminal)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string backupPath = Volumes / "headers";

        TerminalSession terminal;
        // No password or keyfile is on the command line, so every value is asked for at the
        // terminal.
        terminal.Start ({ ProgramPath(), RandomSourceOption(), "--backup-headers", volume });
        ASSERT_TRUE (terminal.WaitForScreen ("Enter password for the normal/outer volume: "));
        terminal.SendLine (Password);
        ASSERT_TRUE (terminal.WaitForScreen ("Enter keyfile \\[none\\]: "));
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Does the volume contain a hidden volume\\? \\(y=Yes/n=No\\) \\[No\\]: "));
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Are you sure you want to create volume header backup for " + volume + "\\?.*\\[Yes\\]: "));
        terminal.SendLine ("y");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter filename: "));
        terminal.SendLine (backupPath);
        ASSERT_TRUE (terminal.WaitForScreen (BackedUp));
        EXPECT_EQ (0, terminal.WaitForExit());
        // The typed password never shows on the screen, and echo is back on when the program ends.
        EXPECT_EQ (std::string::npos, terminal.Screen().find (Password));
        EXPECT_TRUE (terminal.IsEchoOn());

        const std::string headers = ReadBytes (backupPath);
        ASSERT_EQ (2 * HeaderSize, headers.size());
        EXPECT_TRUE (DecryptsWith (headers.substr (0, HeaderSize), Password));
    }

    // A script names what it lacks, is refused where a person would be
    // asked, and leaves no file behind a failure.
    TEST_F (HeaderBackupTest, ScriptedBackupAndRestoreTakeTheirValuesFromTheCommandLine)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string backupPath = Volumes / "headers";
        const std::string existing = Volumes / "existing";
        WriteBytes (existing, EarlierBackup());

        struct Case
        {
            const char* Name;
            std::vector<std::string> Arguments;
            std::string ErrorOutput;
        } const refusals[] = {
            { "no password", { "--backup-headers", volume, backupPath }, "Error: A required argument is missing:\n-p, --password\n" },
            { "no backup file", { "-p", Password, "--backup-headers", volume }, "Error: A required argument is missing:\nBACKUP_FILE\n" },
            { "no volume", { "-p", Password, "--backup-headers" }, "Error: A required argument is missing:\nVOLUME_PATH\n" },
            { "wrong password", { "-p", "wrong", "-k", "", "--backup-headers", volume, backupPath },
                "Error: Incorrect password or not a Varnholde volume.\n" },
            { "existing file", { "-p", Password, "-k", "", "--backup-headers", volume, existing },
                "Error: The file \"" + existing + "\" already exists. Use --force to replace it.\n" },
            { "restore without password", { "--restore-headers", volume }, "Error: A required argument is missing:\n-p, --password\n" },
        };
        const std::string volumeBytes = ReadBytes (volume);
        // Each refusal gets the same non-interactive prefix. It must leave no file at backupPath,
        // keep the earlier file, and keep every byte of the volume.
        for (const Case& c : refusals)
        {
            std::vector<std::string> arguments { "--non-interactive", RandomSourceOption() };
            arguments.insert (arguments.end(), c.Arguments.begin(), c.Arguments.end());
            const ProgramRun run = Run (arguments);
            EXPECT_EQ (1, run.ExitCode) << c.Name;
            EXPECT_EQ ("", run.Output) << c.Name;
            EXPECT_EQ (c.ErrorOutput, run.ErrorOutput) << c.Name;
            struct stat status;
            EXPECT_NE (0, stat (backupPath.c_str(), &status)) << c.Name;
            EXPECT_TRUE (EarlierBackup() == ReadBytes (existing)) << c.Name;
            EXPECT_TRUE (volumeBytes == ReadBytes (volume)) << c.Name;
        }

        // The help's own form of the command, the file replaced with --force.
        const ProgramRun forced = Run ({ "--non-interactive", "--force", RandomSourceOption(), "-p", Password, "-k", "",
            "--backup-headers=" + volume, existing });
        // The earlier file has a backup's size, so --force lets it be replaced.
        ASSERT_EQ (0, forced.ExitCode) << forced.ErrorOutput;
        EXPECT_NE (std::string::npos, forced.Output.find (BackedUp));
        const std::string headers = ReadBytes (existing);
        ASSERT_EQ (2 * HeaderSize, headers.size());
        EXPECT_TRUE (DecryptsWith (headers.substr (0, HeaderSize), Password));

        DamagePrimaryHeader (volume);
        ASSERT_FALSE (Opens (volume, Password));
        const ProgramRun fromFile = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--restore-headers", volume, existing });
        EXPECT_EQ (0, fromFile.ExitCode) << fromFile.ErrorOutput;
        EXPECT_NE (std::string::npos, fromFile.Output.find (Restored));
        EXPECT_TRUE (Opens (volume, Password));

        DamagePrimaryHeader (volume);
        const ProgramRun embedded = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--restore-headers", volume });
        EXPECT_EQ (0, embedded.ExitCode) << embedded.ErrorOutput;
        EXPECT_TRUE (Opens (volume, Password));
    }

    // A volume mounted in another mount namespace is out of this one's list,
    // but its server holds its host: every writer of headers holds the host
    // the same way, and is refused with the same words.
    TEST_F (HeaderBackupTest, EveryWriterOfHeadersRefusesAVolumeMountedInAnotherNamespace)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string other = CreateVolume ("other.img");
        const std::string backupPath = Volumes / "headers";
        ASSERT_EQ (0, Backup (volume, backupPath, RandomSource).ExitCode);

        // The volume is mounted through another mount namespace with --filesystem=none, so this
        // namespace's list does not show it. Only the hold kept on its host can stop a writer
        // here.
        OtherMountNamespace elsewhere (Mounts.GetTempDirectory());
        Mounts.Track (volume);
        const ProgramRun mount = RunThrough (elsewhere.GetEnterCommand(), { "--non-interactive", "--protect-hidden=no", "-p", Password, "-k", "",
            "--filesystem=none", volume });
        ASSERT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        ASSERT_FALSE (Listed (volume)) << "mounted out of sight of this namespace";

        const std::string volumeBytes = ReadBytes (volume);
        // Every writer below gets the same credentials, so only the operation differs from one run
        // to the next.
        const std::string credentials[] = { RandomSourceOption(), "-p", Password, "-k", "" };
        // The host by its path, and what to do.
        const std::string inUse = "Error: The host file/device is already in use: a mounted volume or a program holds it. Dismount the volume (-d)"
            " or close the program, then try again:\n" + volume + "\n";
        const struct
        {
            const char* Name;
            std::vector<std::string> Arguments;
            std::string ErrorOutput;
        } writers[] = {
            { "restore from a file", { "--restore-headers", volume, backupPath }, inUse },
            { "restore from the embedded backup", { "--restore-headers", volume }, inUse },
            { "password change", { "--new-password", NewPassword, "--new-keyfiles", "", "--change", volume }, inUse },
            // No volume is of a backup's size: refused before it is held.
            { "backup over it", { "--force", "--backup-headers", other, volume }, "Error: \"" + volume + "\" is a file of 16777216 bytes, not a "
                "header backup of 131072 bytes: it may be a volume or other data, so it is not replaced. Choose another file.\n" },
            { "creation over it", { "--force", "--encryption=GOST 28147-89", "--hash=GOST R 34.11-2012", "--size=1M", "--filesystem=none", "-c", volume },
                inUse },
        };
        // Each writer must fail with status 1, its exact error, and the host unchanged.
        for (const auto& writer : writers)
        {
            std::vector<std::string> arguments { "--non-interactive" };
            arguments.insert (arguments.end(), std::begin (credentials), std::end (credentials));
            arguments.insert (arguments.end(), writer.Arguments.begin(), writer.Arguments.end());
            const ProgramRun run = Run (arguments);
            EXPECT_EQ (1, run.ExitCode) << writer.Name;
            EXPECT_EQ (writer.ErrorOutput, run.ErrorOutput) << writer.Name;
            EXPECT_TRUE (volumeBytes == ReadBytes (volume)) << writer.Name;
        }

        // Once the other namespace dismounts the volume, the same restore succeeds. This shows
        // that the refusals came from the hold on the host.
        const ProgramRun dismount = RunThrough (elsewhere.GetEnterCommand(), { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        const ProgramRun restore = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--restore-headers", volume, backupPath });
        EXPECT_EQ (0, restore.ExitCode) << restore.ErrorOutput;
    }

    // At a terminal the password of the command line is tried first, a
    // wrong one is told and asked again, and an existing file is replaced
    // only on an explicit answer: the default keeps it.
    TEST_F (HeaderBackupTest, AtATerminalAnExistingFileIsKeptUnlessTheUserSaysYes)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string existing = Volumes / "existing";
        WriteBytes (existing, EarlierBackup());

        TerminalSession terminal;
        // The wrong password from the command line is tried first, so the first thing on the
        // screen is the error and then the password question.
        terminal.Start ({ ProgramPath(), RandomSourceOption(), "-p", "wrong password", "-k", "", "--backup-headers", volume, existing });
        ASSERT_TRUE (terminal.WaitForScreen ("Incorrect password or not a Varnholde volume\\.\n\nEnter password for the normal/outer volume: "))
            << terminal.Screen();
        terminal.SendLine (Password);
        ASSERT_TRUE (terminal.WaitForScreen ("Does the volume contain a hidden volume\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << terminal.Screen();
        // -k "" was given, so keyfiles are not asked for even after the password is typed again.
        EXPECT_EQ (std::string::npos, terminal.Screen().find ("Enter keyfile")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("\\[Yes\\]: "));
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("The file \"" + existing + "\" already exists\\. Overwrite it\\? \\(y=Yes/n=No\\) \\[No\\]: "))
            << terminal.Screen();
        // The empty answer takes the default, No, which keeps the file and ends the run with
        // status 1.
        terminal.SendLine ("");
        EXPECT_EQ (1, terminal.WaitForExit()) << terminal.Screen();
        EXPECT_TRUE (EarlierBackup() == ReadBytes (existing));
    }

    // A backup goes back only onto the volume it was made of: a backup of
    // another volume is refused by what the host shows (its size, a header
    // that opens with another master key), a backup that nothing confirms
    // only with --force; a refusal writes nothing.
    TEST_F (HeaderBackupTest, ABackupIsRestoredOnlyOverItsOwnVolume)
    {
        const std::string otherPassword = "password of the other volume";
        TestVolumeSpec otherSpec = NormalVolume();
        otherSpec.Password = otherPassword;
        // target, samePassword and ownPassword are ext4 volumes of the same size. larger is 32 <<
        // 20 bytes, and bare has no filesystem.
        const std::string target = CreateExt4Volume ("g2.vrn");
        const std::string samePassword = CreateExt4Volume ("g1.vrn");
        const std::string ownPassword = CreateExt4Volume ("g3.vrn", otherSpec);
        const std::string larger = CreateExt4Volume ("large.vrn", NormalVolume (32 << 20));
        const std::string bare = CreateVolume ("bare.vrn");

        // Makes a backup of the volume beside it, named volume + ".bak", opened with the given
        // password, and returns that path.
        const auto backupOf = [this] (const std::string& volume, const std::string& password) {
            const std::string backupPath = volume + ".bak";
            const ProgramRun backup = Run ({ "--non-interactive", RandomSourceOption(), "-p", password, "-k", "", "--backup-headers", volume, backupPath });
            EXPECT_EQ (0, backup.ExitCode) << backup.ErrorOutput;
            return backupPath;
        };
        TestVolumeSpec hiddenSpec = NormalVolume (32 << 20);
        hiddenSpec.HiddenSize = 4 << 20;
        hiddenSpec.HiddenPassword = "hidden password";
        const std::string withHidden = CreateVolume ("hidden.vrn", hiddenSpec);
        const std::string hiddenBackup = withHidden + ".bak";
        const ProgramRun hiddenBackupRun = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "",
            "--protection-password=" + hiddenSpec.HiddenPassword, "--backup-headers", withHidden, hiddenBackup });
        ASSERT_EQ (0, hiddenBackupRun.ExitCode) << hiddenBackupRun.ErrorOutput;
        // These backups are taken before the password changes, so both open with Password.
        const std::string targetBackup = backupOf (target, Password);
        const std::string bareBackup = backupOf (bare, Password);

        // The right backups are needed after a password change: the header
        // then opens with the new password only. The other volume of the
        // same password gets that password too.
        for (const std::string& volume : { target, bare, samePassword })
        {
            const ProgramRun change = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--new-password", NewPassword,
                "--change", volume });
            ASSERT_EQ (0, change.ExitCode) << change.ErrorOutput;
        }

        const std::string nothingWritten = "so it is of another volume and nothing was written.\n";
        struct Case
        {
            const char* Name;
            std::string Volume;
            std::string Backup;
            std::string Password;
            std::vector<std::string> Options;
            std::string ErrorOutput;
        } const cases[] = {
            { "another volume of the same size with the volume's own password", target, backupOf (samePassword, NewPassword), NewPassword, {},
                "" },
            { "another volume of the same size with its own password", target, backupOf (ownPassword, otherPassword), otherPassword, {},
                "Error: Nothing shows that this header backup is of \"" + target + "\" (no header of the volume opens with its password and no "
                "filesystem shows under its key), so nothing was written; --force restores it all the same.\n" },
            { "another volume of another size", target, backupOf (larger, Password), Password, {},
                "Error: The header backup is of a volume of another size or layout than \"" + target + "\", " + nothingWritten },
            { "a hidden volume of another size", target, hiddenBackup, hiddenSpec.HiddenPassword, {},
                "Error: The header backup is of a volume of another size or layout than \"" + target + "\", " + nothingWritten },
            { "the volume without a filesystem", bare, bareBackup, Password, {},
                "Error: Nothing shows that this header backup is of \"" + bare + "\" (no header of the volume opens with its password and no "
                "filesystem shows under its key), so nothing was written; --force restores it all the same.\n" },
        };

        for (const Case& c : cases)
        {
            std::string errorOutput = c.ErrorOutput;
            if (errorOutput.empty())
                errorOutput = "Error: The header of \"" + c.Volume + "\" opens with this password but holds another master key than the header "
                    "backup, so the backup is of another volume and nothing was written.\n";

            const std::string before = ReadBytes (c.Volume);
            std::vector<std::string> arguments { "--non-interactive", RandomSourceOption(), "-p", c.Password, "-k", "" };
            arguments.insert (arguments.end(), c.Options.begin(), c.Options.end());
            arguments.insert (arguments.end(), { "--restore-headers", c.Volume, c.Backup });
            const ProgramRun restore = Run (arguments);
            EXPECT_EQ (1, restore.ExitCode) << c.Name;
            EXPECT_EQ ("", restore.Output) << c.Name;
            EXPECT_EQ (errorOutput, restore.ErrorOutput) << c.Name;
            // A refusal writes nothing, so the host is compared byte for byte with what it held
            // before the run.
            EXPECT_TRUE (before == ReadBytes (c.Volume)) << c.Name;
        }

        // The right backup restores as before; so does the unconfirmed one with --force, with a warning.
        const ProgramRun right = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--restore-headers", target,
            targetBackup });
        EXPECT_EQ (0, right.ExitCode) << right.ErrorOutput;
        EXPECT_NE (std::string::npos, right.Output.find (Restored));
        EXPECT_EQ ("", right.ErrorOutput);
        EXPECT_TRUE (Opens (target, Password));
        EXPECT_TRUE (Opens (target, Password, {}, true));
        ExpectCleanFilesystem (target);

        // bare's own backup is confirmed by nothing, so it goes back only with --force, which
        // prints the warning on standard error.
        const ProgramRun forced = Run ({ "--non-interactive", "--force", RandomSourceOption(), "-p", Password, "-k", "", "--restore-headers", bare,
            bareBackup });
        EXPECT_EQ (0, forced.ExitCode) << forced.ErrorOutput;
        EXPECT_NE (std::string::npos, forced.Output.find (Restored));
        EXPECT_EQ ("Warning: Nothing shows that this header backup is of \"" + bare + "\": no header of the volume opens with its password and "
            "no filesystem shows under its key, and the header of another volume would make this volume's data unreadable.\n", forced.ErrorOutput);
        EXPECT_TRUE (Opens (bare, Password));
    }

    // At a terminal a backup that nothing confirms is told in one sentence
    // and restored only when the user says so: the default keeps the volume.
    TEST_F (HeaderBackupTest, AtATerminalAnUnconfirmedBackupIsRestoredOnlyOnYes)
    {
        const std::string volume = CreateVolume ("volume.img");
        const std::string backupPath = Volumes / "headers";
        ASSERT_EQ (0, Backup (volume, backupPath, RandomSource).ExitCode);
        const ProgramRun change = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--new-password", NewPassword,
            "--change", volume });
        ASSERT_EQ (0, change.ExitCode) << change.ErrorOutput;
        const std::string before = ReadBytes (volume);

        // The empty answer runs first. Since declining writes nothing, the "y" run meets the same
        // changed header and the same question.
        for (const std::string answer : { "", "y" })
        {
            TerminalSession terminal;
            // There is no -p, so the password of the backup file is asked for at the terminal
            // after the file is named.
            terminal.Start ({ ProgramPath(), RandomSourceOption(), "-k", "", "--restore-headers", volume });
            ASSERT_TRUE (terminal.WaitForScreen ("Select: ")) << terminal.Screen();
            terminal.SendLine ("2");
            ASSERT_TRUE (terminal.WaitForScreen ("\\[Yes\\]: ")) << terminal.Screen();
            terminal.SendLine ("");
            ASSERT_TRUE (terminal.WaitForScreen ("Enter filename: ")) << terminal.Screen();
            terminal.SendLine (backupPath);
            ASSERT_TRUE (terminal.WaitForScreen ("Enter password for the header stored in backup file: ")) << terminal.Screen();
            terminal.SendLine (Password);
            ASSERT_TRUE (terminal.WaitForScreen ("Warning: Nothing shows that this header backup is of \"" + volume + "\".*unreadable\\.\n"
                "Restore the header from this backup all the same\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << terminal.Screen();
            terminal.SendLine (answer);
            // Declined, like every question of its kind, ends with status 1.
            EXPECT_EQ (answer.empty() ? 1 : 0, terminal.WaitForExit()) << terminal.Screen();
            if (answer.empty())
            {
                EXPECT_EQ (std::string::npos, terminal.Screen().find (Restored)) << terminal.Screen();
                EXPECT_TRUE (before == ReadBytes (volume));
            }
            else
            {
                EXPECT_NE (std::string::npos, terminal.Screen().find (Restored)) << terminal.Screen();
                EXPECT_TRUE (Opens (volume, Password));
            }
        }
    }
}

namespace Varnholde
{
    // The headers of an outer volume and its hidden volume, both made by
    // the program's creator, go back from their backup: the hidden one
    // opens with its old password again, --force or not.
    TEST_F (HeaderBackupTest, AHiddenVolumeOfTheCreatorIsRestoredFromItsOwnBackup)
    {
        const std::string volume = Volumes / "volume.vrn";
        const std::string backupPath = Volumes / "volume.bak";
        const std::string hiddenPassword = "hidden password";
        // Both creations use the same fixed algorithm, hash, FAT and no keyfiles; only the size,
        // type and passwords differ.
        const auto create = [&] (const std::vector<std::string>& extra) {
            std::vector<std::string> arguments { "--non-interactive", "-c", volume, "--encryption=GOST 28147-89", "--hash=GOST R 34.11-2012",
                "--filesystem=FAT", RandomSourceOption(), "-k", "" };
            arguments.insert (arguments.end(), extra.begin(), extra.end());
            const ProgramRun run = Run (arguments);
            EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        };
        create ({ "--size=8M", "-p", Password });
        // The hidden volume of 3M is made inside the outer one of 8M. The outer password given as
        // the protection password lets the creator open the outer volume.
        create ({ "--volume-type=hidden", "--size=3M", "-p", hiddenPassword, "--protection-password=" + Password });

        const ProgramRun backup = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "",
            "--protection-password=" + hiddenPassword, "--backup-headers", volume, backupPath });
        ASSERT_EQ (0, backup.ExitCode) << backup.ErrorOutput;

        // Each pass first changes the hidden volume's password, so the second pass, with --force,
        // restores over a changed header just as the first did.
        for (const bool force : { false, true })
        {
            SCOPED_TRACE (force ? "with --force" : "without --force");
            const ProgramRun change = Run ({ "--non-interactive", RandomSourceOption(), "-p", hiddenPassword, "-k", "", "--new-password", NewPassword,
                "--new-keyfiles", "", "--change", volume });
            ASSERT_EQ (0, change.ExitCode) << change.ErrorOutput;
            ASSERT_FALSE (Opens (volume, hiddenPassword));

            std::vector<std::string> arguments { "--non-interactive", RandomSourceOption(), "-p", hiddenPassword, "-k", "", "--restore-headers",
                volume, backupPath };
            if (force)
                arguments.insert (arguments.begin(), "--force");
            const ProgramRun restore = Run (arguments);
            EXPECT_EQ (0, restore.ExitCode) << restore.ErrorOutput;
            EXPECT_NE (std::string::npos, restore.Output.find (Restored));
            EXPECT_EQ ("", restore.ErrorOutput);

            EXPECT_TRUE (Opens (volume, hiddenPassword));
            EXPECT_TRUE (Opens (volume, hiddenPassword, {}, true));
            EXPECT_FALSE (Opens (volume, NewPassword));
            // The outer volume still opens with its own password after the hidden header is
            // restored.
            EXPECT_TRUE (Opens (volume, Password));
        }
    }

    // An existing file takes a backup only when it is of a backup's size:
    // a volume or any other file is refused, --force or not, and keeps
    // every byte; at a terminal the name is asked again.
    TEST_F (HeaderBackupTest, ABackupReplacesOnlyAFileOfABackupsSize)
    {
        const std::string volume = CreateVolume ("volume.img");
        // 12 << 20 is 12582912 bytes, the size the terminal error names for this container.
        const std::string container = CreateVolume ("container.vrn", NormalVolume (12 << 20));
        const std::string small = Volumes / "small";
        WriteBytes (small, "a file of the user");
        const std::string legacySized = Volumes / "legacy-sized";
        WriteBytes (legacySized, std::string (1024, 'l'));

        // Every target is an existing file that is not of a backup's size. Each is refused with
        // its own size in the message and keeps every byte, whether or not --force is given.
        for (const std::string& target : { container, small, legacySized })
        {
            const std::string before = ReadBytes (target);
            for (const bool force : { false, true })
            {
                SCOPED_TRACE (target + (force ? " with --force" : ""));
                std::vector<std::string> arguments { "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--backup-headers", volume,
                    target };
                if (force)
                    arguments.insert (arguments.begin(), "--force");
                const ProgramRun run = Run (arguments);
                EXPECT_EQ (1, run.ExitCode);
                EXPECT_EQ ("Error: \"" + target + "\" is a file of " + std::to_string (before.size()) + " bytes, not a header backup of 131072 "
                    "bytes: it may be a volume or other data, so it is not replaced. Choose another file.\n", run.ErrorOutput);
                EXPECT_TRUE (before == ReadBytes (target));
            }
        }
        EXPECT_TRUE (Opens (container, Password));

        const std::string backupPath = Volumes / "headers";
        TerminalSession terminal;
        terminal.Start ({ ProgramPath(), RandomSourceOption(), "-p", Password, "-k", "", "--backup-headers", volume });
        ASSERT_TRUE (terminal.WaitForScreen ("Does the volume contain a hidden volume\\? \\(y=Yes/n=No\\) \\[No\\]: ")) << terminal.Screen();
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("\\[Yes\\]: "));
        terminal.SendLine ("");
        ASSERT_TRUE (terminal.WaitForScreen ("Enter filename: "));
        // At the terminal the refused name is told, and the filename is asked again; the new name
        // that follows takes the backup.
        terminal.SendLine (container);
        ASSERT_TRUE (terminal.WaitForScreen ("Error: \"" + container + "\" is a file of 12582912 bytes, not a header backup of 131072 bytes: .*\n"
            "Enter filename: ")) << terminal.Screen();
        terminal.SendLine (backupPath);
        EXPECT_EQ (0, terminal.WaitForExit()) << terminal.Screen();
        EXPECT_EQ (2 * HeaderSize, ReadBytes (backupPath).size());
        EXPECT_TRUE (Opens (container, Password));
    }

    // A volume that opens with a wrong header forced over it shows no
    // filesystem: the advice is to restore the right backup, which brings
    // the data back, not to create the volume again.
    TEST_F (HeaderBackupTest, AfterAWrongHeaderTheAdviceIsToRestoreTheRightBackup)
    {
        const std::string otherPassword = "password of the other volume";
        TestVolumeSpec otherSpec = NormalVolume();
        otherSpec.Password = otherPassword;
        const std::string volume = CreateExt4Volume ("volume.vrn");
        const std::string other = CreateVolume ("other.vrn", otherSpec);
        Mounts.Track (volume);

        const auto backupOf = [this] (const std::string& path, const std::string& password) {
            const std::string backupPath = path + ".bak";
            const ProgramRun backup = Run ({ "--non-interactive", RandomSourceOption(), "-p", password, "-k", "", "--backup-headers", path, backupPath });
            EXPECT_EQ (0, backup.ExitCode) << backup.ErrorOutput;
            return backupPath;
        };
        const std::string ownBackup = backupOf (volume, Password);
        const std::string wrongBackup = backupOf (other, otherPassword);

        // Forced, the other volume's header goes over volume. The volume then opens with
        // otherPassword but under a key that shows no filesystem.
        const ProgramRun forced = Run ({ "--non-interactive", "--force", RandomSourceOption(), "-p", otherPassword, "-k", "", "--restore-headers",
            volume, wrongBackup });
        ASSERT_EQ (0, forced.ExitCode) << forced.ErrorOutput;

        const ProgramRun mount = Run ({ "--non-interactive", "--protect-hidden=no", "-p", otherPassword, "-k", "", volume });
        EXPECT_EQ (1, mount.ExitCode);
        EXPECT_EQ ("Error: The volume holds no filesystem: a creation of it that was interrupted may have left it so, or a header restored from "
            "the backup of another volume. If its header may have been restored, restore the right header backup first (--restore-headers): "
            "that brings the data back. Creating the volume again destroys all the data it holds. Mount it with --filesystem=none to reach "
            "its device:\n" + volume + "\n", mount.ErrorOutput);
        ExpectNothingLeft();

        // volume's header now opens only with otherPassword, yet its ext4 filesystem shows under
        // its own backup's key, so this restore needs no --force.
        const ProgramRun restore = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--restore-headers", volume,
            ownBackup });
        EXPECT_EQ (0, restore.ExitCode) << restore.ErrorOutput;
        const ProgramRun remount = Run ({ "--non-interactive", "--protect-hidden=no", "-p", Password, "-k", "", volume });
        EXPECT_EQ (0, remount.ExitCode) << remount.ErrorOutput;
        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", volume }).ExitCode);
        ExpectNothingLeft();
        // After the right header is back, the volume mounts, dismounts and its filesystem checks
        // clean.
        ExpectCleanFilesystem (volume);
    }

    // The restore from a file writes the primary header, then derives a key
    // for the embedded copy and writes that: ended between the two, the
    // embedded copy would go on opening with the password being undone.
    TEST_F (HeaderBackupTest, AnInterruptDuringTheRestoreLeavesBothHeadersRestored)
    {
        const std::string volume = CreateExt4Volume ("volume.img");
        const std::string backupPath = Volumes / "headers";
        // The backup opens with Password, and the change that follows leaves both headers opening
        // only with NewPassword.
        ASSERT_EQ (0, Backup (volume, backupPath, RandomSource).ExitCode);
        ASSERT_EQ (0, Run ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--new-password", NewPassword, "--change",
            volume }).ExitCode);

        // SIGINT is sent at the point PrimaryHeaderRewritten(volume) gives. The run must still
        // finish with status 0 and the success line, so the signal does not end it between the two
        // writes.
        const ProgramRun restore = RunSignalledWhen ({ "--non-interactive", RandomSourceOption(), "-p", Password, "-k", "", "--restore-headers",
            volume, backupPath }, PrimaryHeaderRewritten (volume), SIGINT);
        EXPECT_EQ (0, restore.ExitCode) << restore.ErrorOutput;
        EXPECT_NE (std::string::npos, restore.Output.find (Restored));
        EXPECT_EQ ("", restore.ErrorOutput);

        EXPECT_TRUE (Opens (volume, Password));
        EXPECT_TRUE (Opens (volume, Password, {}, true));
        // The embedded header no longer opens with NewPassword, so it was rewritten too.
        EXPECT_FALSE (Opens (volume, NewPassword, {}, true));
    }
}
