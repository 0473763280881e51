#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreLinux.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"
#include "tests/core/creator/CreatedVolume.h"
#include "tests/support/BoundedEvent.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/TemporaryDirectory.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Far more than a stopped creation writes; sparse, so the file
        // costs only what is written.
        const uint64 LargeSize = 1024 * MiB;

        class VolumeCreatorThreadTest : public ::testing::Test
        {
        protected:
            static void SetUpTestSuite () { RandomNumberGenerator::Start(); }
            static void TearDownTestSuite () { RandomNumberGenerator::Stop(); }

            // A finished volume over an existing file, which a discard
            // overwrites rather than removes.
            void CreateOverExistingFile (VolumeCreator& creator)
            {
                WriteWholeFile (Path, Bytes (64 * KiB));
                SharedPtr<VolumeCreationOptions> options = CreationOptions (Path, VolumeType::Normal, 4 * MiB, Password);
                options->ReplaceExistingFile = true;
                RunCreation (creator, options);
                ASSERT_TRUE (creator.HasWrittenHeaders());
            }

            // The host locked as the server of a mount holds it.
            int LockHost ()
            {
                const int holder = open (Path.c_str(), O_RDONLY | O_CLOEXEC);
                EXPECT_NE (-1, holder);
                EXPECT_EQ (0, flock (holder, LOCK_EX));
                return holder;
            }

            CoreLinux LinuxCore;
            TemporaryDirectory Directory;
            const std::string Path = Directory / "volume.img";
            const std::string Password = "creator password";
        };
    }

    TEST_F (VolumeCreatorThreadTest, ProgressRisesToTheSize)
    {
        for (const bool fat : { false, true })
        {
            SCOPED_TRACE (fat ? "FAT" : "no filesystem");
            const uint64 size = 16 * MiB;
            VolumeCreator creator (LinuxCore);
            std::vector<uint64> progress;
            RunCreation (creator, CreationOptions (Path, VolumeType::Normal, size, Password,
                fat ? CreatedFilesystemType::FAT : CreatedFilesystemType::None), &progress);

            for (size_t i = 1; i < progress.size(); ++i)
                ASSERT_LE (progress[i - 1], progress[i]) << "at poll " << i;
            EXPECT_EQ (size, progress.back());
            EXPECT_EQ (size, creator.GetProgressInfo().SizeDone);
            // The creator makes its file anew, and never over an existing one.
            unlink (Path.c_str());
        }
    }

    // Stopped early, the creation reports it: the volume has no header at
    // all, and its data area is mostly unwritten. Discarded, the file it
    // made is gone.
    TEST_F (VolumeCreatorThreadTest, AbortStopsTheCreationAndIsReported)
    {
        for (const bool fat : { false, true })
        {
            SCOPED_TRACE (fat ? "FAT" : "no filesystem");
            VolumeCreator creator (LinuxCore);
            SharedPtr<VolumeCreationOptions> options = CreationOptions (Path, VolumeType::Normal, LargeSize, Password,
                fat ? CreatedFilesystemType::FAT : CreatedFilesystemType::None);
            creator.CreateVolume (options);
            creator.Abort();

            BoundedEvent ended ("the stopped creation to end");
            std::thread poller ([&] {
                while (creator.GetProgressInfo().CreationInProgress)
                    std::this_thread::yield();
                ended.Signal();
            });
            ended.WaitFor();
            poller.join();

            EXPECT_THROW_AT (creator.CheckResult(), UserAbort, "Varnholde::VolumeCreator::CreationThread");
            EXPECT_LT (creator.GetProgressInfo().SizeDone, LargeSize / 2);
            EXPECT_TRUE (IsAllZero (ReadHost (Path, LargeSize - 2 * HeaderAreaSize, 2 * HeaderAreaSize))) << "a backup header was written";
            EXPECT_TRUE (IsAllZero (ReadHost (Path, 0, 2 * HeaderAreaSize))) << "a primary header was written";

            EXPECT_TRUE (creator.HasCreatedHostFile());
            creator.DiscardUnfinishedVolume();
            EXPECT_NE (0, access (Path.c_str(), F_OK)) << "the unfinished file is still there";
        }
    }

    // A creator given up while its thread runs stops the thread and waits
    // for it, rather than leave it working on a destroyed object.
    TEST_F (VolumeCreatorThreadTest, DestroyingARunningCreatorStopsItsThread)
    {
        std::unique_ptr<VolumeCreator> creator (new VolumeCreator (LinuxCore));
        creator->CreateVolume (CreationOptions (Path, VolumeType::Normal, LargeSize, Password));

        BoundedEvent destroyed ("the creator to be destroyed");
        std::thread destroyer ([&] {
            creator.reset();
            destroyed.Signal();
        });
        destroyed.WaitFor();
        destroyer.join();

        EXPECT_TRUE (IsAllZero (ReadHost (Path, LargeSize - 2 * HeaderAreaSize, 2 * HeaderAreaSize))) << "a backup header was written";
    }

    // The server of the mount that formatted the new volume holds its host
    // until it has ended, a moment after its mount is gone: the discard
    // waits for it, then takes the headers away.
    TEST_F (VolumeCreatorThreadTest, DiscardWaitsForTheHostToBeLetGo)
    {
        VolumeCreator creator (LinuxCore);
        CreateOverExistingFile (creator);

        const int holder = LockHost();
        std::thread letGo ([holder] {
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            close (holder);
        });
        creator.DiscardUnfinishedVolume();
        letGo.join();

        EXPECT_FALSE (creator.HasWrittenHeaders());
        EXPECT_ANY_THROW (OpenCreatedVolume (Path, Password));
    }

    // Held for longer than the discard waits, the host keeps the finished
    // volume, and the creator says so: it opens with its password.
    TEST_F (VolumeCreatorThreadTest, DiscardOfAHostHeldThroughoutKeepsTheVolume)
    {
        VolumeCreator creator (LinuxCore);
        CreateOverExistingFile (creator);

        const int holder = LockHost();
        EXPECT_THROW (creator.DiscardUnfinishedVolume(), VolumeHostInUse);
        close (holder);

        EXPECT_TRUE (creator.HasWrittenHeaders());
        EXPECT_NO_THROW (OpenCreatedVolume (Path, Password));
    }
}
