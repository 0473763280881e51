// Mounts under concurrency and faults, as a busy machine makes them: two
// mounts of one volume at once, several volumes mounted at once, a server
// killed while fio writes, a forced dismount while fio writes, and flushes
// of the filesystem inside reaching the host. Each loop runs a few rounds
// and says which round failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/CoreExceptions.h"
#include "core/fuse/FuseServer.h"
#include "platform/ExecutedProcessFailed.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/mount/BackgroundFio.h"
#include "tests/support/mount/ServedVolume.h"

namespace Varnholde
{
    namespace
    {
        // Rounds run by the looping tests; each round sets a SCOPED_TRACE, so a failure names its
        // round.
        const int Rounds = 5;
        // A mount that is starting holds its slot: a claim missed once in a
        // few rounds on a busy machine, so these run more of them.
        const int SlotRounds = 12;

        // How a mount started on a thread of its own ended.
        struct MountAttempt
        {
            SharedPtr<VolumeInfo> Mounted;
            // Set when the mount is refused because the volume is already mounted, which counts as
            // an expected outcome when two mounts race.
            bool AlreadyMounted = false;
            // Empty unless the mount threw something else; it then holds the message.
            std::string Failure;
        };

        // The host syncs of every server forked while it lives, counted in
        // memory the servers share with the test, and failed on request.
        class HostSyncSeam
        {
        public:
            // The counters live in an anonymous shared mapping, so FUSE servers forked afterwards
            // update the same memory the test reads; a heap object would be copied into each
            // child. Installing Sync as FuseServer::HostSync routes every later host sync through
            // the seam.
            HostSyncSeam ()
            {
                void* const memory = mmap (nullptr, sizeof (Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
                if (memory == MAP_FAILED)
                    throw std::runtime_error ("mmap");
                // Placement new constructs the atomics inside the mapping.
                State = new (memory) Shared;
                FuseServer::HostSync = Sync;
            }

            // Restores fdatasync before unmapping, so no later sync in this process touches the
            // released memory.
            ~HostSyncSeam ()
            {
                FuseServer::HostSync = fdatasync;
                munmap (State, sizeof (Shared));
                State = nullptr;
            }

            int GetCount () const { return State->Count.load(); }
            // A non-zero error makes every later sync fail with it; 0 restores real syncs.
            void FailWith (int error) { State->Error = error; }

        private:
            struct Shared
            {
                std::atomic<int> Count { 0 };
                std::atomic<int> Error { 0 };
            };

            // Every call is counted, failing ones too; it then either fails with the stored errno
            // without syncing, or forwards to fdatasync.
            static int Sync (int descriptor)
            {
                ++State->Count;
                if (State->Error != 0)
                {
                    errno = State->Error;
                    return -1;
                }
                return fdatasync (descriptor);
            }

            // Static so that the static Sync can reach it.
            static Shared* State;
        };

        HostSyncSeam::Shared* HostSyncSeam::State = nullptr;
    }

    class CoreMountConcurrencyTest : public CoreMountTest
    {
    protected:
        // Every outcome becomes a MountAttempt instead of an exception, so it can run on a worker
        // thread, where an escaping exception would end the process. ExecutedProcessFailed is
        // caught first so the failed process's error output is kept.
        MountAttempt AttemptMount (const std::string& volumePath)
        {
            MountAttempt attempt;
            try
            {
                MountOptions options = Options (volumePath, Password, true);
                attempt.Mounted = LinuxCore.MountVolume (options);
            }
            catch (const VolumeAlreadyMounted&)
            {
                attempt.AlreadyMounted = true;
            }
            catch (const ExecutedProcessFailed& e)
            {
                attempt.Failure = std::string (e.what()) + ": " + e.GetErrorOutput();
            }
            catch (const std::exception& e)
            {
                attempt.Failure = e.what();
            }
            return attempt;
        }

        // Mounts each path on a thread of its own, all at once; the
        // volumes mounted are this test's to take down.
        std::vector<MountAttempt> MountAtOnce (const std::vector<std::string>& volumePaths)
        {
            // Sized up front so that each thread writes only its own element, with no locking.
            std::vector<MountAttempt> attempts (volumePaths.size());
            // A start barrier: each thread counts itself in and spins until all have, so the
            // mounts begin as nearly together as possible.
            std::atomic<size_t> ready (0);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < volumePaths.size(); ++i)
            {
                // i is captured by value, the rest by reference, which stays valid because every
                // thread is joined before the function returns.
                threads.emplace_back ([&, i]
                {
                    ++ready;
                    while (ready < volumePaths.size())
                        std::this_thread::yield();
                    attempts[i] = AttemptMount (volumePaths[i]);
                });
            }
            for (std::thread& thread : threads)
                thread.join();

            // Only the mounts that succeeded are tracked, so the fixture takes them down after the
            // test.
            for (size_t i = 0; i < volumePaths.size(); ++i)
            {
                if (attempts[i].Mounted)
                    Mounts.Track (volumePaths[i]);
            }
            return attempts;
        }

        // The filesystem mounted once (its journal replayed) and
        // dismounted, then checked on the bare device.
        void ExpectCleanAfterJournalReplay (const std::string& volumePath)
        {
            // Mounting once replays the journal left by earlier rounds or a killed server; the
            // check then runs on the bare device after the dismount.
            Dismount (Mount (volumePath, Password));
            ExpectCleanFilesystem (volumePath);
        }
    };

    TEST_F (CoreMountConcurrencyTest, OfTwoMountsOfOneVolumeAtOnceExactlyOneSucceeds)
    {
#if defined (__SANITIZE_THREAD__) || defined (__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "mounts forked from several threads at once start FUSE servers that the sanitizer runtimes do not support";
#endif
        const std::string volumePath = CreateExt4Volume ("volume.img");
        for (int round = 1; round <= Rounds; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            // Both threads mount the same path.
            const std::vector<MountAttempt> attempts = MountAtOnce ({ volumePath, volumePath });

            int mounted = 0;
            for (const MountAttempt& attempt : attempts)
            {
                mounted += attempt.Mounted ? 1 : 0;
                // Either outcome is fine; any other failure prints its message.
                EXPECT_TRUE (attempt.Mounted || attempt.AlreadyMounted) << attempt.Failure;
            }
            // Exactly one of the two may win.
            EXPECT_EQ (1, mounted);
            EXPECT_EQ (1u, OwnMountedVolumes().size());

            // Every mount of this test is taken down, so the next round finds the volume free.
            for (const SharedPtr<VolumeInfo>& mountedVolume : OwnMountedVolumes())
                Dismount (mountedVolume);
        }
        ExpectCleanAfterJournalReplay (volumePath);
    }

    // Each one finds the same slot free: the later ones take the next.
    TEST_F (CoreMountConcurrencyTest, SeveralVolumesMountedAtOnceAllSucceedEachWithItsOwnServerAndSlot)
    {
#if defined (__SANITIZE_THREAD__) || defined (__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "mounts forked from several threads at once start FUSE servers that the sanitizer runtimes do not support";
#endif
        const std::vector<std::string> volumePaths = { CreateVolume ("first.img"), CreateVolume ("second.img"), CreateVolume ("third.img") };
        for (int round = 1; round <= SlotRounds; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            const std::vector<MountAttempt> attempts = MountAtOnce (volumePaths);

            std::set<std::string> auxMountPoints;
            std::set<VolumeSlotNumber> slots;
            for (size_t i = 0; i < attempts.size(); ++i)
            {
                // ASSERT so that a failed mount ends the round before Mounted is dereferenced.
                ASSERT_TRUE (attempts[i].Mounted) << volumePaths[i] << ": " << attempts[i].Failure;
                EXPECT_EQ (volumePaths[i], Narrow (attempts[i].Mounted->Path));
                auxMountPoints.insert (Narrow (attempts[i].Mounted->AuxMountPoint));
                slots.insert (attempts[i].Mounted->SlotNumber);
                EXPECT_TRUE (Mounts.GetProcesses (volumePaths[i]).Server.IsRunning()) << volumePaths[i];
            }
            // The set sizes match the count only if no two mounts share an auxiliary mount point
            // or a slot.
            EXPECT_EQ (volumePaths.size(), auxMountPoints.size());
            EXPECT_EQ (volumePaths.size(), slots.size());

            for (size_t i = 0; i < volumePaths.size(); ++i)
            {
                // Listed looks the volume up by path in the current list, so the dismount uses the
                // core's own info for it.
                const SharedPtr<VolumeInfo> listed = Listed (volumePaths[i]);
                ASSERT_TRUE (listed) << volumePaths[i];
                LinuxCore.DismountVolume (listed);
            }
            // Nothing may remain after a round, so the next one finds every slot free.
            ExpectNothingLeft();
        }
    }

    // The watcher takes down what its dead server leaves.
    TEST_F (CoreMountConcurrencyTest, AServerKilledWhileFioWritesLeavesNothingMountedAndTheVolumeMountsAgainClean)
    {
        // 64 << 20 is 64 MiB, room for fio's 24M.
        const std::string volumePath = CreateExt4Volume ("volume.img", NormalVolume (64 << 20));
        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password);
        const VolumeProcesses processes = Mounts.GetProcesses (volumePath);
        ASSERT_TRUE (processes.Server.IsRunning());
        {
            BackgroundFio fio (Narrow (mounted->MountPoint), "24M");
            // The kill waits until fio is writing (up to 20000 ms), so the server dies mid-I/O.
            ASSERT_TRUE (fio.WaitUntilWriting (20000));
            processes.Server.Kill();
            // fio must end rather than hang on the dead mount; Wait returning -1 fails this.
            EXPECT_NE (-1, fio.Wait (60000)) << "fio ends once its filesystem is gone";
        }

        // Polled, since the watcher's clean-up runs in its own process after the server's death.
        EXPECT_TRUE (WaitUntil ([&] { return !processes.Watcher.IsRunning(); })) << "the watcher ends after its clean-up";
        EXPECT_TRUE (WaitUntil ([&] { return Mounts.FindLeftovers().empty(); })) << ::testing::PrintToString (Mounts.FindLeftovers());
        EXPECT_TRUE (OwnMountedVolumes().empty());

        ExpectCleanAfterJournalReplay (volumePath);
    }

    TEST_F (CoreMountConcurrencyTest, AForcedDismountWhileFioWritesDismountsAndKeepsWhatWasSynced)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img", NormalVolume (64 << 20));
        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password);
        const VolumeProcesses processes = Mounts.GetProcesses (volumePath);
        // A file written and fsynced before the fault; after the remount it must still read back.
        const std::string kept = Narrow (mounted->MountPoint) + "/kept";
        {
            // The temporary stream closes at the end of the statement, flushing before the file is
            // reopened.
            std::ofstream (kept) << "synced before";
            const int descriptor = open (kept.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_NE (-1, descriptor);
            // fsync pushes the content through to the host, so it outlives the forced dismount.
            EXPECT_EQ (0, fsync (descriptor));
            close (descriptor);
        }

        {
            BackgroundFio fio (Narrow (mounted->MountPoint), "24M");
            ASSERT_TRUE (fio.WaitUntilWriting (20000));
            // In use for certain, however soon fio is done: by a program
            // apart, as the one that dismounts names no process of its own.
            const pid_t holder = fork();
            ASSERT_NE (-1, holder);
            if (holder == 0)
            {
                // The shell opens the path given as $0 on descriptor 3 and execs sleep, which
                // inherits it: a separate process keeps the file open for up to 600 s.
                execl ("/bin/sh", "sh", "-c", "exec /bin/sleep 600 3<\"$0\"", kept.c_str(), static_cast<char*> (nullptr));
                // Reached only if execl fails.
                _exit (127);
            }
            // Waits until /proc shows the holder's descriptor 3 pointing at kept, so the volume is
            // surely busy before the dismounts.
            EXPECT_TRUE (WaitUntil ([&] ()
            {
                char target[PATH_MAX] = {};
                // readlink adds no terminator; the zeroed buffer and the size - 1 leave room for
                // it.
                return readlink (("/proc/" + std::to_string (holder) + "/fd/3").c_str(), target, sizeof (target) - 1) > 0 && kept == target;
            }));

            // Refused while in use. Forced, the filesystem goes out of sight,
            // and what still holds the volume is named: the volume stays
            // listed, without its mount point, until it is let go of.
            EXPECT_THROW_EXACTLY (LinuxCore.DismountVolume (mounted, false, false), SystemException, EXPECT_EQ (EBUSY, caughtException.GetErrorCode()));
            // The forced dismount must name the virtual device and the holder's pid, as "<device>,
            // held by <pid>".
            EXPECT_THROW_EXACTLY (LinuxCore.DismountVolume (mounted, true, false), VolumeStillHeld,
                EXPECT_NE (std::wstring::npos, caughtException.GetSubject().find (StringConverter::ToWide (Narrow (mounted->VirtualDevice) + ", held by "
                    + std::to_string (holder)))));
            const SharedPtr<VolumeInfo> held = Listed (volumePath);
            ASSERT_TRUE (held);
            EXPECT_EQ ("", Narrow (held->MountPoint));
            // fio must end on its own once the filesystem is out of sight.
            EXPECT_NE (-1, fio.Wait (60000));
            // Killing and reaping the holder lets go of the last hold on the volume.
            kill (holder, SIGKILL);
            waitpid (holder, nullptr, 0);
        }
        // With the holder gone, a plain dismount of the still-listed volume succeeds, and the
        // listing then empties.
        EXPECT_NO_THROW (LinuxCore.DismountVolume (Listed (volumePath), false, false));
        EXPECT_FALSE (Listed (volumePath));

        // The server ends once the filesystem has let go of the volume.
        EXPECT_TRUE (WaitUntil ([&] { return !processes.Server.IsRunning() && !processes.Watcher.IsRunning(); }));
        EXPECT_TRUE (WaitUntil ([&] { return Mounts.FindLeftovers().empty(); })) << ::testing::PrintToString (Mounts.FindLeftovers());

        const SharedPtr<VolumeInfo> remounted = Mount (volumePath, Password);
        // The whole file is read through a stringstream; only the fsynced text must be there.
        EXPECT_EQ ("synced before", (std::stringstream() << std::ifstream (Narrow (remounted->MountPoint) + "/kept").rdbuf()).str());
        Dismount (remounted);
        ExpectCleanAfterJournalReplay (volumePath);
    }

    TEST_F (CoreMountConcurrencyTest, AnFsyncInsideTheVolumeSyncsTheHost)
    {
        // Installed before the mount, so the forked server syncs through the seam.
        HostSyncSeam seam;
        const std::string volumePath = CreateExt4Volume ("volume.img");
        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password);
        // Counted after the mount, so syncs made while mounting are left out.
        const int before = seam.GetCount();

        const std::string path = Narrow (mounted->MountPoint) + "/data";
        const int descriptor = open (path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_NE (-1, descriptor);
        // 1 MiB of data, so the fsync has dirty data to carry through to the host.
        const std::string data (1 << 20, 'd');
        EXPECT_EQ (static_cast<ssize_t> (data.size()), write (descriptor, data.data(), data.size()));
        EXPECT_EQ (0, fsync (descriptor));
        close (descriptor);

        EXPECT_LT (before, seam.GetCount());
        Dismount (mounted);
    }

    TEST (FuseServiceHostSyncTest, AFailedHostSyncReachesTheWriterAsAnIoError)
    {
        // Declared before served, so the server is forked with Sync in place and is destroyed
        // before the seam.
        HostSyncSeam seam;
        ServedVolume served;
        const int descriptor = open (served.GetImagePath().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE (-1, descriptor);
        // One sector of the served image, written at offset 0.
        const std::string sector (ServedVolume::SectorSize, 's');
        EXPECT_EQ (static_cast<ssize_t> (sector.size()), pwrite (descriptor, sector.data(), sector.size(), 0));
        EXPECT_EQ (0, fsync (descriptor));
        const int synced = seam.GetCount();
        // The fsync on the image reached at least one host sync.
        EXPECT_LT (0, synced);

        // From here on every host sync fails with ENOSPC.
        seam.FailWith (ENOSPC);
        EXPECT_EQ (static_cast<ssize_t> (sector.size()), pwrite (descriptor, sector.data(), sector.size(), 0));
        EXPECT_EQ (-1, fsync (descriptor));
        // The writer sees EIO, not the ENOSPC that the host sync returned.
        EXPECT_EQ (EIO, errno);
        EXPECT_LT (synced, seam.GetCount());

        // Real syncs again, so closing and unmounting are not failed by the seam.
        seam.FailWith (0);
        close (descriptor);
        served.Unmount();
        // The server must have ended before the seam restores fdatasync and unmaps its counters.
        served.WaitForEnd();
    }
}
