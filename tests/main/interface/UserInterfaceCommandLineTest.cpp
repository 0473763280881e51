// The mount command's report and its file-manager window, on a volume of
// the test's own mounted for real by the built program.

#include "tests/main/MountCommandFixture.h"
#include "tests/support/RecordingProgram.h"

namespace Varnholde
{
    TEST_F (MountCommandTest, VerboseMountReportsTheVolumeOnStandardOutput)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        const ProgramRun mount = Run ({ "--non-interactive", "-v", "-p", Password, "--protect-hidden=no", volume });
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        // Where, also in the directory the program chose.
        EXPECT_EQ ("Volume \"" + volume + "\" has been mounted at " + Narrow (mounted->MountPoint) + " (slot " + std::to_string (mounted->SlotNumber)
            + ").\n", mount.Output);
        EXPECT_EQ ("", mount.ErrorOutput);
    }

    TEST_F (MountCommandTest, ExploreOpensTheMountDirectoryAndMountsAMountedVolumeNoMoreThanOnce)
    {
        // The stand-in after the volume: making the volume expects the temporary directory empty.
        const std::string volume = CreateProgramVolume ("volume.img");
        RecordingProgram fileManager ("nautilus");

        const ProgramRun mount = Run ({ "--non-interactive", "--explore", "-p", Password, "--protect-hidden=no", volume });
        EXPECT_EQ (0, mount.ExitCode) << mount.ErrorOutput;
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        const std::string mountPoint = Narrow (mounted->MountPoint);

        // Mounted already, under this name or another: only the window, no
        // question and no error.
        for (const std::string& name : { volume, OtherNamesOf (volume).front() })
        {
            SCOPED_TRACE (name);
            const ProgramRun again = Run ({ "--explore", name });
            EXPECT_EQ (0, again.ExitCode) << again.ErrorOutput;
            EXPECT_EQ ("", again.Output);
            EXPECT_EQ ("", again.ErrorOutput);
        }

        const RecordingProgram::ArgumentList window { "--no-default-window", "--no-desktop", "--", mountPoint };
        EXPECT_EQ ((RecordingProgram::CallList { window, window, window }), fileManager.GetCalls());
        EXPECT_EQ (1u, OwnMountedVolumes().size());
    }

    // A window that does not open fails the command, so that a script
    // sees it; the volume stays mounted.
    TEST_F (MountCommandTest, AFileManagerThatFailsIsToldAndFailsTheCommand)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        RecordingProgram fileManager ("nautilus", { 1 });

        const ProgramRun mount = Run ({ "--non-interactive", "--explore", "-p", Password, "--protect-hidden=no", volume });
        EXPECT_EQ (1, mount.ExitCode);
        EXPECT_EQ ("", mount.Output);
        EXPECT_EQ (0u, mount.ErrorOutput.find ("Error: Command \"")) << mount.ErrorOutput;
        EXPECT_NE (std::string::npos, mount.ErrorOutput.find ("nautilus\" returned error 1.\n")) << mount.ErrorOutput;
        EXPECT_EQ (1u, fileManager.GetCalls().size());
        EXPECT_TRUE (Listed (volume));
    }
}
