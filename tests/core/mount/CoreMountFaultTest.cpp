// Mounts that go wrong: a FUSE server killed while the filesystem is being
// written leaves nothing mounted, the volume's headers intact and its
// filesystem checkable;
// a watcher told to end dismounts the volume cleanly; a mount that fails
// after its server has started, in the filesystem mount or in the final
// listing, takes down everything it built.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/CoreExceptions.h"
#include "platform/ExecutedProcessFailed.h"
#include "platform/PlatformExceptions.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        // Rewrites 1 MiB blocks of one file, each made durable, until a
        // write or flush fails or it is told to stop.
        class Writer
        {
        public:
            explicit Writer (const std::string& path) : Path (path), Failed (false), Stop (false), Written (0), Thread ([this] { Run(); }) { }
            ~Writer ()
            {
                Stop = true;
                Thread.join();
            }

            std::string Path;
            std::atomic<bool> Failed;
            std::atomic<bool> Stop;
            std::atomic<int> Written;

        private:
            void Run ()
            {
                const int descriptor = open (Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                std::vector<char> block (1 << 20, 'w');
                for (int i = 0; descriptor != -1 && !Stop; ++i)
                {
                    if (pwrite (descriptor, block.data(), block.size(), static_cast<off_t> (i % 4) << 20) != static_cast<ssize_t> (block.size())
                        || fsync (descriptor) != 0)
                        break;
                    ++Written;
                }
                Failed = true;
                if (descriptor != -1)
                    close (descriptor);
            }

            std::thread Thread;
        };

        // Every volume the core mounts, the listing after the mount included, is missing from its list.
        class CoreLinuxListingNothing : public CoreLinux
        {
        public:
            VolumeInfoList GetMountedVolumes (const VolumePath&) const override { return VolumeInfoList(); }
        };
    }

    TEST_F (CoreMountTest, AKilledServerLeavesTheHeadersIntactAndTheFilesystemCheckable)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");
        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password);
        const VolumeProcesses processes = Mounts.GetProcesses (volumePath);
        ASSERT_TRUE (processes.Server.IsRunning());
        ASSERT_TRUE (processes.Watcher.IsRunning());

        {
            Writer writer (Narrow (mounted->MountPoint) + "/data");
            ASSERT_TRUE (WaitUntil ([&] { return writer.Written >= 2 || writer.Failed; }));
            ASSERT_FALSE (writer.Failed);
            processes.Server.Kill();
            EXPECT_TRUE (WaitUntil ([&] { return writer.Failed.load(); })) << "writes go on after the server's end";
        }
        // The filesystem, the loop device over the dead FUSE mount, that
        // mount and the directories: the watcher takes them down.
        EXPECT_TRUE (WaitUntil ([&] { return !processes.Watcher.IsRunning(); }, std::chrono::seconds (30))) << "the watcher ends after its clean-up";
        EXPECT_TRUE (WaitUntil ([&] { return Mounts.FindLeftovers().empty(); }, std::chrono::seconds (30)))
            << ::testing::PrintToString (Mounts.FindLeftovers());
        ExpectNothingLeft();

        for (bool backupHeaders : { false, true })
        {
            EXPECT_NO_THROW (LinuxCore.OpenVolume (SharedPtr<VolumePath> (new VolumePath (StringConverter::ToWide (volumePath))), false,
                PasswordOf (Password), SharedPtr<KeyfileList>(), VolumeProtection::ReadOnly, SharedPtr<VolumePassword>(),
                SharedPtr<KeyfileList>(), false, VolumeType::Unknown, backupHeaders)) << (backupHeaders ? "backup headers" : "headers");
        }

        // The check repairs what the kill interrupted (exit status 1 says
        // errors were corrected), and a second one finds nothing more.
        const SharedPtr<VolumeInfo> remounted = Mount (volumePath, Password, true);
        const std::string device = Narrow (remounted->VirtualDevice);
        try
        {
            Process::Execute ("fsck.ext4", { "-f", "-y", device });
        }
        catch (const ExecutedProcessFailed& e)
        {
            EXPECT_EQ (1, e.GetExitCode()) << e.GetErrorOutput();
        }
        EXPECT_NO_THROW (Process::Execute ("fsck.ext4", { "-f", "-n", device }));
        Dismount (remounted);
    }

    TEST_F (CoreMountTest, ATerminatedWatcherDismountsTheVolumeCleanly)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");
        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password);
        std::ofstream (Narrow (mounted->MountPoint) + "/kept") << "kept";
        const VolumeProcesses processes = Mounts.GetProcesses (volumePath);
        ASSERT_TRUE (processes.Watcher.IsRunning());

        processes.Watcher.Signal (SIGTERM);
        EXPECT_TRUE (WaitUntil ([&] { return !processes.Watcher.IsRunning() && !processes.Server.IsRunning(); }));
        ExpectNothingLeft();

        // Dismounted, not torn: the filesystem is clean.
        const SharedPtr<VolumeInfo> remounted = Mount (volumePath, Password, true);
        EXPECT_NO_THROW (Process::Execute ("fsck.ext4", { "-f", "-n", Narrow (remounted->VirtualDevice) }));
        Dismount (remounted);
    }

    TEST_F (CoreMountTest, AFailedFilesystemMountLeavesNothingBehind)
    {
        // Nothing on the volume is ext4 yet, nor anything else: as an
        // interrupted creation leaves it, which is said.
        MountOptions options = Options (CreateVolume ("volume.img"), Password);
        options.FilesystemType = L"ext4";
        EXPECT_THROW_AT (Mounts.Mount (options), VolumeHoldsNoFilesystem, "Varnholde::CoreUnix::MountAuxVolumeImage");
        ExpectNothingLeft();
    }

    TEST_F (CoreMountTest, AMountTheCoreCannotListAfterwardsIsTakenDownAgain)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img");

        CoreLinuxListingNothing core;
        MountedVolumeCleanup mounts (core);
        MountOptions options = Options (volumePath, Password);
        EXPECT_THROW_AT (mounts.Mount (options), ParameterIncorrect, "Varnholde::CoreUnix::MountVolume");
        EXPECT_EQ (std::vector<std::string>(), mounts.FindLeftovers());
    }
}
