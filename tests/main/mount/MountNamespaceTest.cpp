// A mounted volume and other mount namespaces, as containers and services
// with a private /tmp make them: a dismount that another namespace holds
// leaves the volume as it was, or takes it down there too when forced; a
// volume's server keeps out of the namespace it was mounted in, so that
// the namespace may end under it, all its processes killed, and the volume
// goes with it.
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>

#include "platform/Process.h"

#include "tests/main/MountCommandFixture.h"
#include "tests/support/mount/OtherMountNamespace.h"
#include "tests/support/mount/VolumeProcesses.h"

namespace Varnholde
{
    namespace
    {
        std::string ReadText (const std::string& path)
        {
            return (std::stringstream() << std::ifstream (path).rdbuf()).str();
        }

        class MountNamespaceTest : public MountCommandTest
        {
        protected:
            std::vector<std::string> MountArguments (const std::string& volume) const
            {
                return { "--non-interactive", "--protect-hidden=no", "-p", Password, "-k", "", volume };
            }
        };
    }

    TEST_F (MountNamespaceTest, ADismountThatAnotherNamespaceHoldsLeavesTheVolumeAsItWasUnlessForced)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        ASSERT_EQ (0, Run (MountArguments (volume)).ExitCode);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        const std::string mountPoint = Narrow (mounted->MountPoint);
        std::ofstream (mountPoint + "/kept") << "kept";

        OtherMountNamespace other (Mounts.GetTempDirectory());
        ASSERT_TRUE (other.HasMountAt (mountPoint));

        const ProgramRun plain = Run ({ "--non-interactive", "-d", volume });
        EXPECT_EQ (1, plain.ExitCode);
        EXPECT_EQ ("", plain.Output);
        EXPECT_EQ (0u, plain.ErrorOutput.find ("Error: Volume \"" + volume + "\" is in use in another mount namespace (processes ")) << plain.ErrorOutput;
        EXPECT_NE (std::string::npos, plain.ErrorOutput.find (std::to_string (other.GetProcess()) + " (sleep)")) << plain.ErrorOutput;
        EXPECT_NE (std::string::npos, plain.ErrorOutput.find (") and has been left mounted as it was; --force dismounts it there as well.\n")) << plain.ErrorOutput;

        // As it was, here and there.
        EXPECT_EQ (ListLine (volume), std::to_string (mounted->SlotNumber) + ": " + volume + " " + Narrow (mounted->VirtualDevice) + " " + mountPoint);
        EXPECT_EQ ("kept", ReadText (mountPoint + "/kept"));
        EXPECT_TRUE (other.HasMountAt (mountPoint));

        const ProgramRun forced = Run ({ "--non-interactive", "--force", "-d", volume });
        EXPECT_EQ (0, forced.ExitCode) << forced.ErrorOutput;
        EXPECT_FALSE (other.HasMountAt (mountPoint));
        EXPECT_EQ ("sleep\n", ReadText ("/proc/" + std::to_string (other.GetProcess()) + "/comm")) << "the other namespace's process runs on";
        ExpectNothingLeft();

        ASSERT_EQ (0, Run (MountArguments (volume)).ExitCode);
        EXPECT_EQ ("kept", ReadText (Narrow (Listed (volume)->MountPoint) + "/kept"));
        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", volume }).ExitCode);
        ExpectNothingLeft();
    }

    // The namespace the volume was mounted in ends with all its processes
    // killed, the watcher among them, and with what was written still to be
    // flushed. The server is in a namespace of its own, which holds nothing,
    // and serves that flush; the volume then goes, its server too.
    TEST_F (MountNamespaceTest, AVolumeGoesWithTheNamespaceItWasMountedInAndItsServerEnds)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        const std::string mountPoint = Volumes / "mount-point";
        const std::string source = Volumes / "source";
        std::filesystem::create_directory (mountPoint);
        std::ofstream (source) << std::string (1 << 20, 'w');

        VolumeProcesses processes;
        {
            OtherMountNamespace other (Mounts.GetTempDirectory());
            std::vector<std::string> mount = MountArguments (volume);
            mount.push_back (mountPoint);
            const ProgramRun mounted = RunThrough (other.GetEnterCommand(), mount);
            ASSERT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;

            processes = VolumeProcesses::Find (volume);
            ASSERT_TRUE (processes.Server.IsRunning());
            ASSERT_TRUE (processes.Watcher.IsRunning());
            EXPECT_EQ (OtherMountNamespace::MountNamespaceOf (other.GetProcess()), OtherMountNamespace::MountNamespaceOf (processes.Watcher.Id));
            EXPECT_NE (OtherMountNamespace::MountNamespaceOf (other.GetProcess()), OtherMountNamespace::MountNamespaceOf (processes.Server.Id));
            EXPECT_NE (OtherMountNamespace::MountNamespaceOf (getpid()), OtherMountNamespace::MountNamespaceOf (processes.Server.Id));
            EXPECT_EQ ("", ReadText ("/proc/" + std::to_string (processes.Server.Id) + "/mountinfo")) << "the server's namespace holds nothing";

            const std::vector<std::string> enter = other.GetEnterCommand();
            std::list<std::string> copy (enter.begin() + 1, enter.end());
            copy.insert (copy.end(), { "/bin/cp", "--", source, mountPoint + "/written" });
            EXPECT_NO_THROW (Process::Execute (enter.front(), copy));

            processes.Watcher.Kill();
        }

        EXPECT_TRUE (WaitUntil ([&] { return !processes.Server.IsRunning(); })) << "the server ends with its mount";
        ExpectNothingLeft();

        ASSERT_EQ (0, Run (MountArguments (volume)).ExitCode);
        EXPECT_EQ (std::string (1 << 20, 'w'), ReadText (Narrow (Listed (volume)->MountPoint) + "/written"));
        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", volume }).ExitCode);
        ExpectNothingLeft();
    }
}

namespace Varnholde
{
    // A volume mounted read-only with shared access holds its host with a
    // lock others may share; served in another namespace, its mounts are
    // out of sight here while its record is not. It is no leftover: not listed here, and no
    // dismount from here touches it; there it serves on and is dismounted.
    TEST_F (MountNamespaceTest, AReadOnlySharedVolumeServedInAnotherNamespaceIsNoLeftoverHere)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        OtherMountNamespace other (Mounts.GetTempDirectory());
        std::vector<std::string> mount = MountArguments (volume);
        mount.insert (mount.begin() + 1, { "-m", "ro", "--force" });
        const ProgramRun mounted = RunThrough (other.GetEnterCommand(), mount);
        ASSERT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;

        const ProgramRun list = Run ({ "--non-interactive", "-l", volume });
        EXPECT_EQ ("", list.Output);
        EXPECT_EQ ("Error: No such volume is mounted.\n", list.ErrorOutput);
        const ProgramRun dismount = Run ({ "--non-interactive", "-d", volume });
        EXPECT_EQ (1, dismount.ExitCode);
        EXPECT_EQ ("Error: No such volume is mounted.\n", dismount.ErrorOutput);

        const ProgramRun listedThere = RunThrough (other.GetEnterCommand(), { "--non-interactive", "-l", volume });
        EXPECT_EQ (0, listedThere.ExitCode) << listedThere.ErrorOutput;
        EXPECT_EQ (std::string::npos, listedThere.Output.find ("server gone")) << listedThere.Output;
        const ProgramRun dismountedThere = RunThrough (other.GetEnterCommand(), { "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismountedThere.ExitCode) << dismountedThere.ErrorOutput;
        ExpectNothingLeft();
    }
}

namespace Varnholde
{
    // A namespace that one test makes keeps copies of that test's volumes
    // only: another test's volume is not held there, and its plain
    // dismount is not refused as in use elsewhere.
    TEST_F (MountNamespaceTest, ATestsNamespaceHoldsNoCopyOfAnotherTestsVolume)
    {
        const std::string volume = CreateProgramVolume ("volume.img");
        ASSERT_EQ (0, Run (MountArguments (volume)).ExitCode);
        const SharedPtr<VolumeInfo> mounted = Listed (volume);
        ASSERT_TRUE (mounted);
        {
            const OtherMountNamespace owners (Mounts.GetTempDirectory());
            EXPECT_TRUE (owners.HasMountAt (Narrow (mounted->AuxMountPoint)));
            EXPECT_TRUE (owners.HasMountAt (Narrow (mounted->MountPoint)));
        }

        const OtherMountNamespace anotherTests (Volumes / "another test");
        EXPECT_FALSE (anotherTests.HasMountAt (Narrow (mounted->AuxMountPoint)));
        EXPECT_FALSE (anotherTests.HasMountAt (Narrow (mounted->MountPoint)));
        const ProgramRun dismount = Run ({ "--non-interactive", "-d", volume });
        EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
        ExpectNothingLeft();
    }
}
