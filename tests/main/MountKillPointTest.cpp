// A mount whose processes are killed at any step (Ctrl+C in a script, a
// service stopped by killing its processes): what the mount has made so
// far is listed by "-l", and "-d" with the volume takes it all down.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/CoreLinux.h"
#include "tests/main/MountCommandFixture.h"

namespace Varnholde
{
    namespace
    {
        // Ends its own process group as soon as the step is done, as a
        // signal to the mounting command's process group would.
        class CoreKilledAtStep : public CoreLinux
        {
        public:
            using MountStep = CoreLinux::MountStep;

            explicit CoreKilledAtStep (MountStep::Enum step) : Step (step) { }

        protected:
            void OnMountStep (MountStep::Enum step) const override
            {
                if (step == Step)
                    kill (0, SIGKILL);
            }

        private:
            const MountStep::Enum Step;
        };

        typedef CoreKilledAtStep::MountStep MountStep;

        // A field of the list: " - " when empty.
        std::string ListField (const std::wstring& field)
        {
            return field.empty() ? " - " : " " + StringConverter::ToSingle (field);
        }

        const struct
        {
            MountStep::Enum Step;
            const char* Name;
            bool WithFilesystemOnly;
        } Steps[] = {
            { MountStep::HostLocked, "host locked", false },
            { MountStep::ServerMounted, "server mounted", false },
            { MountStep::MountDirectoryCreated, "mount directory created", true },
            { MountStep::LoopDeviceAttached, "loop device attached", false },
            { MountStep::DeviceInfoSent, "server told of the device", false },
            { MountStep::DeviceTakenOver, "device taken over", false },
        };
    }

    class MountKillPointTest : public MountCommandTest
    {
    protected:
        // Mounts in a process group of its own that is killed after the
        // step; false when the mount ended otherwise.
        bool MountKilledAtStep (const std::string& volume, bool withFilesystem, MountStep::Enum step)
        {
            const pid_t child = fork();
            if (child == -1)
                return false;

            if (child == 0)
            {
                setpgid (0, 0);
                try
                {
                    CoreKilledAtStep core (step);
                    MountOptions options = Options (volume, Password, !withFilesystem);
                    core.MountVolume (options);
                }
                catch (...)
                {
                }
                _exit (0);
            }

            int status;
            return waitpid (child, &status, 0) == child && WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL;
        }
    };

    TEST_F (MountKillPointTest, AMountKilledAfterAnyStepIsListedAndTakenDownByTheDismount)
    {
        const std::string volume = CreateProgramVolume ("volume.img");

        for (bool withFilesystem : { true, false })
        {
            for (const auto& step : Steps)
            {
                if (step.WithFilesystemOnly && !withFilesystem)
                    continue;
                SCOPED_TRACE (std::string (step.Name) + (withFilesystem ? ", with its filesystem" : ", without a filesystem"));
                ASSERT_TRUE (MountKilledAtStep (volume, withFilesystem, step.Step));

                // Before its server there is nothing to list, nor left.
                const ProgramRun list = Run ({ "--non-interactive", "-l", volume });
                if (step.Step == MountStep::HostLocked)
                {
                    EXPECT_EQ ("Error: No such volume is mounted.\n", list.ErrorOutput);
                    ExpectNothingLeft();
                    continue;
                }

                // Until the device is taken over, the kernel frees it with
                // the killed process: the list shows none, whatever the
                // server was told.
                const SharedPtr<VolumeInfo> listed = Listed (volume);
                ASSERT_TRUE (listed);
                const bool deviceKept = step.Step == MountStep::DeviceTakenOver;
                EXPECT_EQ (deviceKept, !std::wstring (listed->VirtualDevice).empty());
                EXPECT_EQ (deviceKept && withFilesystem, !std::wstring (listed->MountPoint).empty());
                EXPECT_EQ (0, list.ExitCode) << list.ErrorOutput;
                EXPECT_EQ (std::to_string (listed->SlotNumber) + ": " + volume + ListField (listed->VirtualDevice) + ListField (listed->MountPoint) + "\n",
                    list.Output);

                const ProgramRun dismount = Run ({ "--non-interactive", "-d", volume });
                EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
                ExpectNothingLeft();
            }
        }
    }
}
