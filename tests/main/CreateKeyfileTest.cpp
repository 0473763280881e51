// The keyfile command of the built program: a new keyfile that mounts a
// volume, and an existing file that is never replaced without a yes.

#include <sys/stat.h>

#include "tests/main/ChangePasswordFixture.h"

namespace Varnholde
{
    namespace
    {
        // The whole of standard output on success, compared exactly.
        const std::string KeyfileCreated = "Keyfile has been successfully created.\n";

        class CreateKeyfileTest : public CredentialCommandTest
        {
        protected:
            // Runs are non-interactive unless asked otherwise; only an interactive run lets the
            // program ask about an existing file instead of refusing.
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
        // Only the permission bits are compared: owner read and write, nothing for group or
        // others.
        EXPECT_EQ (0600u, status.st_mode & 07777u);
        EXPECT_EQ (64, status.st_size);

        const std::string volume = CreateVolume ("volume.img");
        // The change keeps the same password but adds the new keyfile, so the password alone must
        // no longer open the volume.
        const ProgramRun change = Run ({ "--non-interactive", RandomSourceOption(), "-p", Password,
            "--new-password", Password, "--new-keyfiles", keyfile, "--change", volume });
        ASSERT_EQ (0, change.ExitCode) << change.ErrorOutput;

        const ProgramRun withoutKeyfile = Run ({ "--non-interactive", "--protect-hidden=no", "--filesystem=none", "-p", Password, volume });
        // Exit code 1 with nothing listed shows that the keyfile is now required.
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
        // Output ends at the question with no newline, because the answer comes from standard
        // input and is not copied to standard output.
        const std::string question = "The file \"" + keyfile + "\" already exists. Overwrite it? (y=Yes/n=No) [No]: ";

        WriteBytes (keyfile, original);

        // Without a terminal dialogue, an existing file is an error and is left untouched.
        const ProgramRun refused = CreateKeyfile (keyfile);
        EXPECT_EQ (1, refused.ExitCode);
        EXPECT_EQ ("", refused.Output);
        EXPECT_EQ ("Error: The file \"" + keyfile + "\" already exists.\n", refused.ErrorOutput);
        EXPECT_EQ (original, ReadBytes (keyfile));

        // A "n" answer is a plain refusal: exit code 1 but nothing on standard error, and the file
        // is unchanged.
        const ProgramRun declined = CreateKeyfile (keyfile, "n\n", true);
        EXPECT_EQ (1, declined.ExitCode);
        EXPECT_EQ (question, declined.Output);
        EXPECT_EQ ("", declined.ErrorOutput);
        EXPECT_EQ (original, ReadBytes (keyfile));

        // After a "y", the file holds a fresh 64-byte key that differs from the old contents.
        const ProgramRun accepted = CreateKeyfile (keyfile, "y\n", true);
        EXPECT_EQ (0, accepted.ExitCode) << accepted.ErrorOutput;
        EXPECT_EQ (question + KeyfileCreated, accepted.Output);
        const std::string replaced = ReadBytes (keyfile);
        EXPECT_EQ (64u, replaced.size());
        EXPECT_NE (original, replaced);
    }

    TEST_F (CreateKeyfileTest, EmptyAnswerCreatesNothing)
    {
        // With no path given and no --non-interactive, the program asks for a filename; an empty
        // answer ends with exit code 0 and only the prompt printed.
        const ProgramRun run = Run ({ RandomSourceOption(), "--create-keyfile" }, "\n");
        EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;
        EXPECT_EQ ("Enter filename: ", run.Output);
        EXPECT_EQ ("", run.ErrorOutput);
    }
}
