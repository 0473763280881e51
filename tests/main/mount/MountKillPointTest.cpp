// A mount whose processes are killed at any step (Ctrl+C in a script, a
// service stopped by killing its processes), or all of the program's
// processes for the volume at once (a crash, the out-of-memory killer):
// what the mount or the dismount has made or left so far is listed by "-l"
// with its slot and volume, and one "-d" takes it all down.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <set>

#include "core/CoreLinux.h"
#include "tests/support/DescendantProcesses.h"
#include "tests/support/mount/OtherMountNamespace.h"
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

        // Stops as soon as the step of a mount or a dismount is done, for
        // the test to kill it there together with the volume's server and
        // watcher.
        class CoreStoppedAtStep : public CoreLinux
        {
        public:
            using DismountStep = CoreLinux::DismountStep;

            CoreStoppedAtStep (std::optional<MountStep::Enum> mountStep, std::optional<DismountStep::Enum> dismountStep)
                : StoppedMountStep (mountStep), StoppedDismountStep (dismountStep) { }

        protected:
            void OnMountStep (MountStep::Enum step) const override
            {
                if (StoppedMountStep == step)
                    raise (SIGSTOP);
            }

            void OnDismountStep (DismountStep::Enum step) const override
            {
                if (StoppedDismountStep == step)
                    raise (SIGSTOP);
            }

        private:
            const std::optional<MountStep::Enum> StoppedMountStep;
            const std::optional<DismountStep::Enum> StoppedDismountStep;
        };

        typedef CoreStoppedAtStep::DismountStep DismountStep;

        const struct
        {
            DismountStep::Enum Step;
            const char* Name;
        } DismountSteps[] = {
            { DismountStep::FilesystemsUnmounted, "filesystems unmounted" },
            { DismountStep::LoopDevicesDetached, "loop devices detached" },
            { DismountStep::ServerUnmounted, "server unmounted" },
            { DismountStep::AuxDirectoryRemoved, "auxiliary directory removed" },
        };

        // A field of the list: " -" when empty.
        std::string ListField (const std::wstring& field)
        {
            return field.empty() ? " -" : " " + StringConverter::ToSingle (field);
        }

        const struct
        {
            MountStep::Enum Step;
            const char* Name;
            bool WithFilesystemOnly;
        } Steps[] = {
            { MountStep::VolumeOpened, "volume opened", false },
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

    class MountKillAllTest : public MountKillPointTest
    {
    protected:
        // The core's mount or dismount in a process of its own, stopped at
        // the step, then killed at once with every other process that this
        // test started since the processes before (the volume's server and
        // watcher); false when the step was not reached.
        bool KilledAllAtStep (const std::function<void (CoreStoppedAtStep&)>& operation, std::optional<MountStep::Enum> mountStep,
            std::optional<DismountStep::Enum> dismountStep, const std::set<pid_t>& before)
        {
            const pid_t child = fork();
            if (child == -1)
                return false;

            if (child == 0)
            {
                try
                {
                    CoreStoppedAtStep core (mountStep, dismountStep);
                    operation (core);
                }
                catch (...)
                {
                }
                _exit (0);
            }

            int status;
            const bool stopped = waitpid (child, &status, WUNTRACED) == child && WIFSTOPPED (status);
            std::set<pid_t> started;
            for (pid_t process : DescendantProcesses::List())
            {
                if (before.count (process) == 0)
                    started.insert (process);
            }
            started.insert (child);
            DescendantProcesses::KillAtOnce (started);
            return stopped;
        }

        // What is left is listed with its slot and volume, as a leftover
        // when its server is gone, and one dismount (by slot, or by volume)
        // removes all of it.
        void ExpectListedAndRemoved (const std::string& volume, bool bySlot)
        {
            const SharedPtr<VolumeInfo> listed = Listed (volume);
            ASSERT_TRUE (listed);
            // Named, so that volumes of other work on the machine stay out.
            const ProgramRun list = Run ({ "--non-interactive", "-l", volume });
            EXPECT_EQ (0, list.ExitCode) << list.ErrorOutput;
            EXPECT_EQ (std::to_string (listed->SlotNumber) + ": " + volume + ListField (listed->VirtualDevice) + ListField (listed->MountPoint)
                + " (server gone: dismount to remove what is left)\n", list.Output);

            // Its properties are only what is known of it: nothing made up
            // where the server would have told.
            const ProgramRun properties = Run ({ "--non-interactive", "-l", "-v", volume });
            EXPECT_EQ (0, properties.ExitCode) << properties.ErrorOutput;
            EXPECT_NE (std::string::npos, properties.Output.find ("Slot: " + std::to_string (listed->SlotNumber) + "\n")) << properties.Output;
            EXPECT_NE (std::string::npos, properties.Output.find ("State: server gone: dismount to remove what is left\n")) << properties.Output;
            for (const char* invented : { "Size:", "Hidden Volume Protected:", "Volume Format Version:" })
                EXPECT_EQ (std::string::npos, properties.Output.find (invented)) << properties.Output;

            const ProgramRun dismount = Run ({ "--non-interactive", "-d", bySlot ? "--slot=" + std::to_string (listed->SlotNumber) : volume });
            EXPECT_EQ (0, dismount.ExitCode) << dismount.ErrorOutput;
            ExpectNothingLeft();
        }

        DescendantProcesses Descendants;
    };

    TEST_F (MountKillAllTest, EveryProcessKilledAtOnceAtAnyStepOfAMountOrDismountLeavesWhatOneDismountRemoves)
    {
        SeeOwnVolumesOnly();
        const std::string volume = CreateProgramVolume ("volume.img");
        bool bySlot = true;

        for (bool withFilesystem : { true, false })
        {
            for (const auto& step : Steps)
            {
                if (step.WithFilesystemOnly && !withFilesystem)
                    continue;
                SCOPED_TRACE (std::string ("mount, ") + step.Name + (withFilesystem ? ", with its filesystem" : ", without a filesystem"));
                ASSERT_TRUE (KilledAllAtStep ([&] (CoreStoppedAtStep& core)
                {
                    MountOptions options = Options (volume, Password, !withFilesystem);
                    core.MountVolume (options);
                }, step.Step, std::nullopt, DescendantProcesses::List()));

                // Nothing is made before the record.
                if (step.Step == MountStep::VolumeOpened)
                {
                    EXPECT_FALSE (Listed (volume));
                    ExpectNothingLeft();
                    continue;
                }
                ExpectListedAndRemoved (volume, bySlot);
                bySlot = !bySlot;
            }

            for (const auto& step : DismountSteps)
            {
                SCOPED_TRACE (std::string ("dismount, ") + step.Name + (withFilesystem ? ", with its filesystem" : ", without a filesystem"));
                const std::set<pid_t> before = DescendantProcesses::List();
                std::vector<std::string> mount { "--non-interactive", "--protect-hidden=no", "-p", Password, "-k", "", volume };
                if (!withFilesystem)
                    mount.insert (mount.begin() + 1, "--filesystem=none");
                const ProgramRun mounted = Run (mount);
                ASSERT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;

                ASSERT_TRUE (KilledAllAtStep ([&] (CoreStoppedAtStep& core)
                {
                    core.DismountVolume (core.GetMountedVolumes (VolumePath (StringConverter::ToWide (volume))).front(), false, false);
                }, std::nullopt, step.Step, before));

                // A server unmounted may have ended, and taken its directory
                // and record with it, before it was killed.
                if (step.Step >= DismountStep::ServerUnmounted && !Listed (volume))
                {
                    ExpectNothingLeft();
                    continue;
                }
                ExpectListedAndRemoved (volume, bySlot);
                bySlot = !bySlot;
            }
        }
    }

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
                if (step.Step == MountStep::VolumeOpened)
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

namespace Varnholde
{
    // Stranded volumes dismounted by force, all at once, beside a live
    // volume that another mount namespace holds with a reader working in
    // it: only the stranded volumes' own mounts are taken down, there and
    // here; the live volume keeps serving, stays listed, and goes with its
    // own dismount.
    TEST_F (MountKillAllTest, StrandedVolumesDismountedBesideALiveOneLeaveItServing)
    {
        SeeOwnVolumesOnly();
        const std::string live = CreateProgramVolume ("live.img");
        std::vector<std::string> strandedVolumes;
        for (const char* name : { "stranded1.img", "stranded2.img", "stranded3.img" })
            strandedVolumes.push_back (CreateProgramVolume (name));
        const ProgramRun mounted = Run ({ "--non-interactive", "--protect-hidden=no", "-p", Password, "-k", "", live });
        ASSERT_EQ (0, mounted.ExitCode) << mounted.ErrorOutput;
        const SharedPtr<VolumeInfo> liveVolume = Listed (live);
        ASSERT_TRUE (liveVolume);
        const std::string file = Narrow (liveVolume->MountPoint) + "/read";
        std::ofstream (file) << std::string (1 << 20, 'r');

        std::vector<std::vector<std::string>> dismounts;
        for (const std::string& stranded : strandedVolumes)
        {
            ASSERT_TRUE (KilledAllAtStep ([&] (CoreStoppedAtStep& core)
            {
                MountOptions options = Options (stranded, Password);
                core.MountVolume (options);
            }, MountStep::DeviceTakenOver, std::nullopt, DescendantProcesses::List()));
            dismounts.push_back ({ "--non-interactive", "-d", "-f", stranded });
        }

        OtherMountNamespace other (Mounts.GetTempDirectory());
        std::vector<std::string> enter = other.GetEnterCommand();
        const pid_t reader = fork();
        ASSERT_NE (-1, reader);
        if (reader == 0)
        {
            std::vector<const char*> command;
            for (const std::string& argument : enter)
                command.push_back (argument.c_str());
            for (const char* argument : { "/bin/sh", "-c", "while cat \"$0\" > /dev/null; do :; done", file.c_str() })
                command.push_back (argument);
            command.push_back (nullptr);
            execv (command.front(), const_cast<char* const*> (command.data()));
            _exit (127);
        }

        for (const ProgramRun& run : RunAtOnce (dismounts))
            EXPECT_EQ (0, run.ExitCode) << run.ErrorOutput;

        EXPECT_EQ (0, waitpid (reader, nullptr, WNOHANG)) << "the reader reads on";
        EXPECT_TRUE (other.HasMountAt (Narrow (liveVolume->AuxMountPoint)));
        EXPECT_TRUE (other.HasMountAt (Narrow (liveVolume->MountPoint)));
        const SharedPtr<VolumeInfo> stillLive = Listed (live);
        ASSERT_TRUE (stillLive);
        EXPECT_EQ (liveVolume->AuxMountPoint, stillLive->AuxMountPoint);
        EXPECT_EQ (std::string (1 << 20, 'r'), (std::stringstream() << std::ifstream (file).rdbuf()).str());

        kill (reader, SIGKILL);
        waitpid (reader, nullptr, 0);
        EXPECT_EQ (0, Run ({ "--non-interactive", "-d", "-f", live }).ExitCode);
        ExpectNothingLeft();
    }
}
