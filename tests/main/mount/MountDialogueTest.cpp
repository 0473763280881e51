// The mount dialogue of the built program, answered line by line on its
// standard input: the questions in their order, wrong passwords asked
// again, hidden-volume protection, the backup header of a volume whose
// primary header is damaged, and the failures that end the dialogue.

#include "tests/main/MountCommandFixture.h"

namespace Varnholde
{
    namespace
    {
        // The questions are expected exactly as printed; only the password question ends in a line
        // end, so each other question runs straight into whatever the dialogue writes next.
        const std::string MountDirectoryQuestion = "Enter mount directory [default]: ";
        const std::string KeyfileQuestion = "Enter keyfile [none]: ";
        const std::string ProtectionQuestion = "Protect hidden volume (if any)? (y=Yes/n=No) [No]: ";
        // In the expected outputs this is followed by one more "\n", a blank line before the
        // password is asked again.
        const std::string WrongPassword = "Incorrect password or not a Varnholde volume.\n";
        // The expected text goes to the error output, not to the output where the questions
        // appear.
        const std::string DamagedHeaderWarning = "WARNING: The header of this volume is damaged! Varnholde automatically used the backup"
            " of the volume header embedded in the volume.\n\nYou should repair the volume header: dismount the volume and restore its header"
            " with --restore-headers.\n";

        class MountDialogueTest : public MountCommandTest
        {
        protected:
            // The answer's line end is not in the output, so the dialogue writes its own.
            static std::string PasswordQuestion (const std::string& volume)
            {
                // The typed line end is not echoed; the dialogue writes it.
                return "Enter password for " + volume + ": \n";
            }

            // The dialogue tells where the directory of the program's choice is.
            std::string MountedMessage (const std::string& volume) const
            {
                // The mount point and slot are chosen by the program, so they are read back from
                // the list of mounted volumes after the run.
                const SharedPtr<VolumeInfo> mounted = Listed (volume);
                // A volume that is not listed yields a text no output can match, so the comparison
                // fails instead of dereferencing a null pointer.
                if (!mounted)
                    return "(not mounted)";
                return "Volume \"" + volume + "\" has been mounted at " + Narrow (mounted->MountPoint) + " (slot " + std::to_string (mounted->SlotNumber)
                    + ").\n";
            }
        };
    }

    TEST_F (MountDialogueTest, WrongPasswordsAreToldAndAskedAgainUntilTheRightOne)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        // Trace of the input: "\n" takes the default mount directory, then each attempt is
        // password, empty keyfile and default protection. The mount directory is asked only once;
        // the other three questions repeat per attempt.
        const ProgramRun mount = Run ({ volume }, "\nwrong one\n\n\nwrong two\n\n\n" + Password + "\n\n\n");
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_EQ (MountDirectoryQuestion + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + WrongPassword + "\n"
            + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + WrongPassword + "\n"
            + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + MountedMessage (volume), mount.Output);
        EXPECT_EQ ("", mount.ErrorOutput);
        ASSERT_TRUE (Listed (volume));
        // The default mount directory is the mount prefix followed by the slot number, e.g. prefix
        // plus "3" for slot 3.
        EXPECT_EQ (Mounts.GetMountPrefix() + std::to_string (Listed (volume)->SlotNumber), Narrow (Listed (volume)->MountPoint));
    }

    TEST_F (MountDialogueTest, EndOfInputEndsTheDialogueWithFailureAndSaysSo)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        // The input runs out at the second password question, so the output ends with that
        // question and no line end after it.
        const ProgramRun mount = Run ({ volume }, "\nwrong\n\n\n");
        EXPECT_EQ (1, mount.ExitCode);
        EXPECT_EQ (MountDirectoryQuestion + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + WrongPassword + "\n"
            + "Enter password for " + volume + ": ", mount.Output);
        EXPECT_EQ ("Error: The input ended before the question was answered.\n", mount.ErrorOutput);
        EXPECT_FALSE (Listed (volume));
    }

    TEST_F (MountDialogueTest, DamagedPrimaryHeaderIsPassedByTheBackupHeaderAfterTheThirdTry)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        DamagePrimaryHeader (volume);

        // The right password is typed three times. The first two attempts are still answered with
        // WrongPassword, and only the third mounts through the backup header.
        const std::string answers = "\n" + Password + "\n\n\n" + Password + "\n\n\n" + Password + "\n\n\n";
        const ProgramRun mount = Run ({ volume }, answers);
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_EQ (MountDirectoryQuestion + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + WrongPassword + "\n"
            + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + WrongPassword + "\n"
            + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + "\n" + MountedMessage (volume), mount.Output);
        EXPECT_EQ (DamagedHeaderWarning, mount.ErrorOutput);
        EXPECT_TRUE (Listed (volume));
    }

    // The backup header opens the volume, but its filesystem refuses the
    // options asked for: that is the answer, not one more wrong password.
    // (A mount directory in use is refused before the password.)
    TEST_F (MountDialogueTest, FailureOtherThanAWrongPasswordWithTheBackupHeaderIsShownAsItself)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        DamagePrimaryHeader (volume);

        const std::string attempt = Password + "\n\n\n";
        // Four attempts are supplied but only three are read. The third ends the run with the
        // filesystem's refusal, so the fourth stays unread.
        const ProgramRun mount = Run ({ "--fs-options=nosuchoption", volume }, "\n" + attempt + attempt + attempt + attempt);
        EXPECT_EQ (1, mount.ExitCode);
        EXPECT_EQ (MountDirectoryQuestion + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + WrongPassword + "\n"
            + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + WrongPassword + "\n"
            + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion, mount.Output);
        // Position 0 means the error output begins with "Error: ", whatever the filesystem's
        // message is.
        EXPECT_EQ (0u, mount.ErrorOutput.find ("Error: ")) << mount.ErrorOutput;
        EXPECT_EQ (std::string::npos, mount.ErrorOutput.find (WrongPassword)) << mount.ErrorOutput;
        EXPECT_FALSE (Listed (volume));
    }

    TEST_F (MountDialogueTest, WrongHiddenVolumePasswordAsksForItAloneAgain)
    {
        TestVolumeSpec volumeSpec = NormalVolume();
        // A hidden volume of 4 << 20 bytes, which is 4 MiB.
        volumeSpec.HiddenSize = 4 << 20;
        volumeSpec.HiddenPassword = "hidden volume password";
        const std::string volume = CreateProgramVolume ("volume.img", volumeSpec);

        const std::string hiddenQuestion = "Enter password for hidden volume: \n";
        const std::string hiddenKeyfileQuestion = "Enter keyfile for hidden volume [none]: ";
        // Trace of the input: default directory, outer password, no keyfile, "y" for protection, a
        // wrong hidden password, then no hidden keyfile. Next come the right hidden password and
        // no keyfile. The outer password is not asked for again.
        const ProgramRun mount = Run ({ volume }, "\n" + Password + "\n\ny\nnot it\n\n" + volumeSpec.HiddenPassword + "\n\n");
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_EQ (MountDirectoryQuestion + PasswordQuestion (volume) + KeyfileQuestion + ProtectionQuestion + hiddenQuestion + hiddenKeyfileQuestion
            + "Incorrect password to the protected hidden volume or the hidden volume does not exist.\n"
            + hiddenQuestion + hiddenKeyfileQuestion
            + "The hidden volume is now protected against damage until the outer volume is dismounted.",
            mount.Output.substr (0, mount.Output.find ("\n\nWARNING: If any data")));
        EXPECT_EQ ("", mount.ErrorOutput);
        ASSERT_TRUE (Listed (volume));
        // The protection requested in the dialogue is recorded on the listed volume.
        EXPECT_EQ (VolumeProtection::HiddenVolumeReadOnly, Listed (volume)->Protection);
    }

    TEST_F (MountDialogueTest, ExecutableExtensionIsWarnedOfAndAMountedVolumeIsNotMountedAgain)
    {
        // The ".exe" name triggers the executable-extension warning, which must begin the error
        // output while the mount still succeeds.
        const std::string volume = CreateProgramVolume ("volume.exe");

        const ProgramRun mount = Run ({ volume }, "\n" + Password + "\n\n\n");
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        EXPECT_EQ (0u, mount.ErrorOutput.find ("WARNING: This container has a file extension that is used for executable files"))
            << mount.ErrorOutput;

        // This run gets no input. The program stops with exit code 1 before asking anything and
        // reports the existing slot and mount point on standard output.
        const ProgramRun again = Run ({ volume });
        EXPECT_EQ (1, again.ExitCode);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        EXPECT_EQ ("The volume \"" + volume + "\" is already mounted, in slot " + std::to_string (mounted->SlotNumber) + " at "
            + Narrow (mounted->MountPoint) + ".\n", again.Output);
        EXPECT_EQ ("", again.ErrorOutput);
    }
}
