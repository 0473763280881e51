/*
 * Tests the static encryption thread pool through a RecordingMode: an XTS mode, keyed with the
 * Grasshopper ciphers, that logs every call it gets (thread, first sector, count, data pointer,
 * sector size, direction) and can run a hook before its real work. The fixture starts the pool
 * under a processor count faked by ReportedProcessorCount, sends requests through DoWork, and
 * checks the recorded fragments against the cut the pool must make. It also checks the bytes
 * against a single-thread encryption in the caller. SyncEventWatch counts event waits and signals,
 * and BoundedEvent gates hold fragments in flight to test sharing, failures and Stop.
 */
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/BoundedEvent.h"
#include "tests/support/ExceptionExpectations.h"
#include "tests/support/PinnedThread.h"
#include "tests/support/SeededRandom.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "tests/volume/pool/ProcessorCount.h"
#include "tests/volume/pool/RecordingMode.h"
#include "tests/volume/pool/SyncEventWatch.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionThreadPool.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        typedef EncryptionThreadPool::WorkType WorkType;

        // Sectors of 512 bytes in the smallest fragment the pool cuts.
        const uint64 FloorSectors = EncryptionThreadPool::MinFragmentSize / 512;
        const size_t FragmentsPerThread = EncryptionThreadPool::FragmentsPerThread;

        // A std::set drops repeats, so a thread that ran several fragments counts once.
        size_t DistinctThreads (const std::vector<RecordingMode::Call>& calls)
        {
            std::set<std::thread::id> threads;
            for (const RecordingMode::Call& call : calls)
                threads.insert (call.Thread);
            return threads.size();
        }

        class EncryptionThreadPoolTest : public ::testing::Test
        {
        protected:
            EncryptionThreadPoolTest () : Mode (new RecordingMode)
            {
                // The keys are constant because the tests compare the cut and the agreement of
                // bytes, never fixed ciphertext. The ciphers come from the keyed algorithm, and
                // the mode then gets its own tweak key.
                const Bytes key (32, 0x0b), xtsKey (32, 0x0c);
                Algorithm.SetKey (ConstBufferPtr (key.data(), key.size()));
                Mode->SetCiphers (Algorithm.GetCiphers());
                Mode->SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));
            }

            ~EncryptionThreadPoolTest () override
            {
                // Stopping here keeps workers and their count from leaking into the next test.
                // StopsAndStartsAgain shows that Stop on a stopped pool is allowed.
                EncryptionThreadPool::Stop();
            }

            void StartWith (long processors)
            {
                // The pool sizes itself when Start runs, so the faked count only needs to last for
                // that call.
                ReportedProcessorCount reported (processors);
                EncryptionThreadPool::Start();
            }

            void Work (WorkType::Enum type, Bytes& data, uint64 sectorIndex, size_t sectorSize)
            {
                // The sector count is the buffer size divided by the sector size. An empty buffer
                // gives a count of 0.
                EncryptionThreadPool::DoWork (type, Mode.get(), data.data(), sectorIndex, data.size() / sectorSize, sectorSize);
            }

            Bytes EncryptedInCaller (Bytes data, uint64 sectorIndex, size_t sectorSize)
            {
                // The qualified call bypasses RecordingMode's dispatch, so the reference bytes
                // come from the XTS code alone, in the calling thread.
                Mode->EncryptionModeXTS::EncryptSectorsSingleThread (data.data(), sectorIndex, data.size() / sectorSize, sectorSize);
                return data;
            }

            // The calls the mode got, in the order of their sectors.
            std::vector<RecordingMode::Call> CallsBySector () const
            {
                std::vector<RecordingMode::Call> calls = Mode->GetCalls();
                // Workers record their calls in whatever order they run. Sorting by first sector
                // lines the log up with the expected cut.
                std::sort (calls.begin(), calls.end(), [] (const RecordingMode::Call& a, const RecordingMode::Call& b) { return a.SectorIndex < b.SectorIndex; });
                return calls;
            }

            GRASSHOPPER Algorithm;
            std::unique_ptr<RecordingMode> Mode;
        };

        // Workers that have gone to sleep since the pool started (each
        // sleeps on its own event once it finds nothing to do).
        void AwaitSleepingWorkers (size_t waitsBefore, size_t workers)
        {
            // Polls every millisecond until the waits begun since waitsBefore reach workers. A
            // fatal ASSERT here returns only from this helper, so the caller goes on and fails
            // later in its own checks.
            const auto deadline = std::chrono::steady_clock::now() + BoundedEvent::Bound;
            while (SyncEventWatch::WaitsBegun() - waitsBefore < workers)
            {
                ASSERT_LT (std::chrono::steady_clock::now(), deadline) << "the workers to go to sleep";
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }

    }

    TEST_F (EncryptionThreadPoolTest, OneProcessorOrAFailedQueryStartsNoThread)
    {
        // One processor leaves no one to share with, and 0 and -1 stand for a failed query. None
        // of these starts the pool.
        for (long processors : { 1L, 0L, -1L })
        {
            SCOPED_TRACE (processors);
            StartWith (processors);
            EXPECT_FALSE (EncryptionThreadPool::IsRunning());

            Bytes data (8 * FloorSectors * 512, 1);
            Mode->ClearCalls();
            Work (WorkType::EncryptDataUnits, data, 0, 512);

            const std::vector<RecordingMode::Call> calls = Mode->GetCalls();
            ASSERT_EQ (1u, calls.size());
            EXPECT_EQ (std::this_thread::get_id(), calls[0].Thread);
            // Eight floors could be cut eight ways, but without a pool they arrive as a single
            // call of 8 * FloorSectors sectors.
            EXPECT_EQ (8 * FloorSectors, calls[0].SectorCount);
        }
    }

    // The workers follow the processors the starting thread may run on, not
    // those the machine has online: a request large enough is cut into
    // FragmentsPerThread fragments per worker.
    TEST_F (EncryptionThreadPoolTest, WorkersFollowTheProcessorsTheProcessMayUse)
    {
        const size_t usable = PinnedThread::UsableProcessors();
        // With one usable processor the pinning cases cannot differ, so the test is skipped.
        if (usable < 2)
            GTEST_SKIP() << "a single usable processor";

        for (size_t pinnedTo : { size_t (1), size_t (2) })
        {
            SCOPED_TRACE (pinnedTo);
            {
                // Only Start runs pinned, because the pool reads the processors of the thread that
                // starts it. The thread is unpinned again before the request.
                PinnedThread pinned (pinnedTo);
                EncryptionThreadPool::Start();
            }
            EXPECT_EQ (pinnedTo > 1, EncryptionThreadPool::IsRunning());

            Bytes data (64 * FloorSectors * 512, 2);
            Mode->ClearCalls();
            Work (WorkType::EncryptDataUnits, data, 0, 512);
            // 64 floors are more than any cut here needs. Two usable processors give 2 * 4 = 8
            // fragments, and one gives a single call in the caller.
            EXPECT_EQ (pinnedTo > 1 ? pinnedTo * FragmentsPerThread : 1, Mode->GetCalls().size());
            EncryptionThreadPool::Stop();
        }
    }

    // No fragment below the floor, no more than FragmentsPerThread
    // fragments per worker, the first (n mod t) one sector longer, in order
    // over the buffer; the caller runs the first. A request too small to
    // cut runs in its caller's thread in one piece. Written for a floor of
    // 16 KiB and four fragments per worker.
    TEST_F (EncryptionThreadPoolTest, RequestsAreCutIntoFragmentsNoSmallerThanTheFloor)
    {
        static_assert (EncryptionThreadPool::MinFragmentSize == 16 * 1024 && FragmentsPerThread == 4, "the cases below are for a floor of 16 KiB and four fragments per worker");
        // Worked cases. 7 sectors of 4096 are 28 KiB, under two floors, so they run in one piece.
        // 14 of 4096 are 56 KiB, three floors, and 14 = 3 * 4 + 2 gives 5, 5, 4. 131 of 512 hold
        // four floors, giving 33, 33, 33, 32. 1003 of 512 hold 31 floors, but two workers take at
        // most eight fragments: 1003 = 8 * 125 + 3 gives three of 126 and five of 125.
        struct
        {
            long Processors;
            uint64 SectorCount;
            size_t SectorSize;
            std::vector<std::pair<uint64, uint64> > Fragments;   // first sector, sector count
        } cases[] = {
            { 8, 3, 512, { { 0, 3 } } },
            { 8, 7, 4096, { { 0, 7 } } },
            { 8, 8, 4096, { { 0, 4 }, { 4, 4 } } },
            { 4, 10, 4096, { { 0, 5 }, { 5, 5 } } },
            { 4, 14, 4096, { { 0, 5 }, { 5, 5 }, { 10, 4 } } },
            { 4, 131, 512, { { 0, 33 }, { 33, 33 }, { 66, 33 }, { 99, 32 } } },
            { 2, 1003, 512, { { 0, 126 }, { 126, 126 }, { 252, 126 }, { 378, 125 }, { 503, 125 }, { 628, 125 }, { 753, 125 }, { 878, 125 } } },
            { 64, 1025, 4096, { } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::Message() << c.Processors << " processors, " << c.SectorCount << " sectors of " << c.SectorSize);
            // The worker count is fixed at Start, so each case stops the pool and starts it with
            // its own count.
            EncryptionThreadPool::Stop();
            StartWith (c.Processors);
            ASSERT_TRUE (EncryptionThreadPool::IsRunning());

            Bytes data (c.SectorCount * c.SectorSize, 2);
            // Starting at sector 100 shows that fragment sectors count from the request's first
            // sector, not from 0.
            const uint64 firstSector = 100;
            Mode->ClearCalls();
            Work (WorkType::EncryptDataUnits, data, firstSector, c.SectorSize);

            const std::vector<RecordingMode::Call> calls = CallsBySector();
            ASSERT_FALSE (calls.empty());
            EXPECT_EQ (std::this_thread::get_id(), calls[0].Thread);

            if (c.Fragments.empty())
            {
                // 64 processors: 32 workers, never more.
                EXPECT_EQ (32 * FragmentsPerThread, calls.size());
                // At most the 32 workers and the caller can have run fragments.
                EXPECT_GE (33u, DistinctThreads (calls));
                continue;
            }

            ASSERT_EQ (c.Fragments.size(), calls.size());
            for (size_t i = 0; i < calls.size(); ++i)
            {
                EXPECT_EQ (firstSector + c.Fragments[i].first, calls[i].SectorIndex);
                EXPECT_EQ (c.Fragments[i].second, calls[i].SectorCount);
                // Each fragment points into the caller's buffer at its own sectors, so the work is
                // done in place.
                EXPECT_EQ (data.data() + c.Fragments[i].first * c.SectorSize, calls[i].Data);
                EXPECT_EQ (c.SectorSize, calls[i].SectorSize);
            }
            // However the request was cut, the bytes must equal a single-thread encryption of the
            // same plaintext from sector 100.
            EXPECT_EQ (ToHex (EncryptedInCaller (Bytes (data.size(), 2), firstSector, c.SectorSize)), ToHex (data));
        }
    }

    TEST_F (EncryptionThreadPoolTest, SingleSectorsAndEmptyRequestsStayInTheCallersThread)
    {
        StartWith (8);
        Bytes data (4096, 3);
        // One sector of 4096 is under the floor, so even with eight processors it runs in the
        // caller.
        Work (WorkType::DecryptDataUnits, data, 7, 4096);

        const std::vector<RecordingMode::Call> calls = Mode->GetCalls();
        ASSERT_EQ (1u, calls.size());
        EXPECT_EQ (std::this_thread::get_id(), calls[0].Thread);
        EXPECT_FALSE (calls[0].Encrypt);

        Bytes empty;
        Work (WorkType::EncryptDataUnits, empty, 0, 512);
        // The empty request adds no call, so the log still holds only the decryption.
        EXPECT_EQ (1u, Mode->GetCalls().size());
    }

    // Requests already running take their share of the processors: a new
    // one gets the workers divided among all that run (and FragmentsPerThread
    // fragments for each), and runs in its caller's thread alone once its
    // share is a single processor.
    TEST_F (EncryptionThreadPoolTest, RequestsShareTheProcessorsWithThoseAlreadyRunning)
    {
        StartWith (4);
        const uint64 HeldSectors = 5000;

        BoundedEvent held ("the running requests to be held");
        BoundedEvent gate ("the gate to open");
        // Runners send one-sector requests at HeldSectors and above. The hook signals held and
        // then blocks them at the gate, so those requests stay running while the measured one goes
        // through from sector 0.
        Mode->OnCall = [&] (const RecordingMode& mode, const RecordingMode::Call& call) {
            if (call.SectorIndex >= HeldSectors)
            {
                held.Signal();
                gate.WaitFor();
            }
            mode.DoRealWork (call);
        };

        // The share is the processors divided by the requests running, the new one included: 4/1 =
        // 4, 4/2 = 2, 4/3 = 1, 4/4 = 1.
        const struct
        {
            int Running;
            size_t Share;
        } cases[] = { { 0, 4 }, { 1, 2 }, { 2, 1 }, { 3, 1 } };

        std::vector<std::thread> runners;
        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::Message() << c.Running << " running");
            while (int (runners.size()) < c.Running)
            {
                runners.emplace_back ([this, HeldSectors] {
                    Bytes sector (512, 0);
                    Work (WorkType::EncryptDataUnits, sector, HeldSectors, 512);
                });
                // held counts its signals, so this waits until every runner started so far is
                // blocked in its hook.
                held.WaitFor (runners.size());
            }

            Mode->ClearCalls();
            // Sixteen floors allow 16 fragments, so the share alone limits the cut: share 4 gives
            // 16 fragments, share 2 gives 8, and share 1 gives one call.
            Bytes data (16 * FloorSectors * 512, 3);
            Work (WorkType::EncryptDataUnits, data, 0, 512);

            const size_t fragments = c.Share > 1 ? c.Share * FragmentsPerThread : 1;
            const std::vector<RecordingMode::Call> calls = CallsBySector();
            ASSERT_EQ (fragments, calls.size());
            EXPECT_EQ (std::this_thread::get_id(), calls[0].Thread);
            // 16 floors divide evenly by 16, 8 and 1, so the first fragment holds 16 *
            // FloorSectors divided by the fragment count.
            EXPECT_EQ (16 * FloorSectors / fragments, calls[0].SectorCount);
        }

        // Opening the gate lets every held runner finish before the runners are joined.
        gate.Signal();
        for (std::thread& runner : runners)
            runner.join();
    }

    // A request wakes one sleeping worker for each fragment beyond the
    // caller's, up to its share of the processors, and no other.
    TEST_F (EncryptionThreadPoolTest, ARequestWakesOnlyTheWorkersItNeeds)
    {
        const struct
        {
            uint64 Fragments;
            size_t WokenWorkers;
        } cases[] = { { 2, 1 }, { 3, 2 }, { 8, 7 }, { 16, 7 } };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Fragments);
            const size_t waitsBefore = SyncEventWatch::WaitsBegun();
            StartWith (8);
            // A fresh pool per case, with all eight workers asleep, means every signal counted is
            // a wake from the request.
            AwaitSleepingWorkers (waitsBefore, 8);

            const size_t signalsBefore = SyncEventWatch::SignalsOnThisThread();
            Bytes data (c.Fragments * FloorSectors * 512, 4);
            Work (WorkType::EncryptDataUnits, data, 0, 512);
            // Only signals made on this thread are counted, leaving out any the workers make
            // themselves.
            EXPECT_EQ (c.WokenWorkers, SyncEventWatch::SignalsOnThisThread() - signalsBefore);
            EncryptionThreadPool::Stop();
        }
    }

    // Every way of cutting a request gives the bytes of the single-thread
    // operation, for both algorithms and both sector sizes, there and back.
    TEST (EncryptionThreadPoolSplitTest, EverySplitGivesTheSingleThreadResult)
    {
        SeededRandom random (0x53504c54);
        SCOPED_TRACE (random.Description());

        const SharedPtr<EncryptionAlgorithm> algorithms[] = {
            KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), random.Bytes (32), random.Bytes (32)),
            KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), random.Bytes (32), random.Bytes (32)),
        };
        const size_t sectorSizes[] = { 512, 4096 };
        // 33 floors hold the largest request below for 512-byte sectors: 32 workers give 32 * 32 +
        // 31 = 1055 sectors, within 33 * 32 = 1056.
        const Bytes plaintext = random.Bytes (33 * EncryptionThreadPool::MinFragmentSize);

        // Worker count 1 runs with no pool at all, and 2 to 32 cut the request in every way the
        // pool can.
        for (uint64 workers = 1; workers <= 32; ++workers)
        {
            {
                ReportedProcessorCount reported (static_cast<long> (workers));
                EncryptionThreadPool::Start();
            }
            ASSERT_EQ (workers > 1, EncryptionThreadPool::IsRunning());

            for (size_t sectorSize : sectorSizes)
            {
                // Around one and two fragments, and one fragment per worker
                // with the longest remainder.
                const uint64 floor = EncryptionThreadPool::MinFragmentSize / sectorSize;
                for (uint64 units : { uint64 (1), floor - 1, floor, 2 * floor - 1, 2 * floor, 2 * floor + 1,
                    workers * floor + workers - 1 })
                {
                    // 4096-byte sectors stop at 2 * floor + 1 = 9 units. The longest case would be
                    // 32 * 4 + 31 = 159 sectors, beyond the plaintext.
                    if (sectorSize != 512 && units > 2 * floor + 1)
                        continue;
                    for (const SharedPtr<EncryptionAlgorithm>& algorithm : algorithms)
                    {
                        // The start unit is random up to 2^45, so the tweak of each fragment is
                        // offset from a nonzero start.
                        const uint64 firstUnit = random.Between (0, uint64 (1) << 45);
                        Bytes expected (plaintext.begin(), plaintext.begin() + units * sectorSize);
                        Bytes actual = expected;

                        algorithm->GetMode()->EncryptSectorsSingleThread (expected.data(), firstUnit, units, sectorSize);
                        algorithm->EncryptSectors (actual.data(), firstUnit, units, sectorSize);
                        ASSERT_EQ (ToHex (expected), ToHex (actual)) << workers << " workers, " << units << " units of " << sectorSize << " from " << firstUnit;

                        algorithm->DecryptSectors (actual.data(), firstUnit, units, sectorSize);
                        // Decryption through the pool must restore the first units * sectorSize
                        // bytes of the plaintext.
                        ASSERT_EQ (ToHex (plaintext.data(), units * sectorSize), ToHex (actual)) << workers << " workers, " << units << " units of " << sectorSize;
                    }
                }
            }

            EncryptionThreadPool::Stop();
            ASSERT_FALSE (EncryptionThreadPool::IsRunning());
        }
    }

    // A failed fragment, a worker's or the caller's own, does not stop the
    // others; the caller gets the failure, with its class, once all are
    // done, and the pool goes on.
    TEST_F (EncryptionThreadPoolTest, AFailedFragmentReachesTheCallerWithItsClass)
    {
        // Four processors and four floors give four fragments of FloorSectors each. Fragment i
        // starts at sector i * FloorSectors, which is how the hook finds the failing one.
        StartWith (4);
        const Bytes plaintext (4 * FloorSectors * 512, 0x99);

        struct
        {
            const char* Case;
            uint64 FailingFragment;
            std::function<void()> Fail;
            std::function<void (Bytes&)> Expect;
        } cases[] = {
            { "Exception", 1, [] { throw VolumeProtected ("Varnholde::Test::Fail:1", L"/dev/x"); },
              [this] (Bytes& data) {
                  // An exception of the system's own class reaches the caller as that class, with
                  // its message and subject unchanged.
                  try { Work (WorkType::EncryptDataUnits, data, 0, 512); ADD_FAILURE() << "no exception"; }
                  catch (const VolumeProtected& e) { EXPECT_STREQ ("Varnholde::Test::Fail:1", e.what()); EXPECT_EQ (L"/dev/x", e.GetSubject()); }
              } },
            { "standard exception", 2, [] { throw std::runtime_error ("disk on fire"); },
              [this] (Bytes& data) {
                  try { Work (WorkType::EncryptDataUnits, data, 0, 512); ADD_FAILURE() << "no exception"; }
                  catch (const ExternalException& e)
                  {
                      // A standard exception comes back as ExternalException, placed at
                      // RunFragment, and its what() text appears in the subject.
                      EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::EncryptionThreadPool::RunFragment");
                      EXPECT_NE (std::wstring::npos, e.GetSubject().find (L"disk on fire"));
                  }
              } },
            { "anything else, in the caller's own fragment", 0, [] { throw 42; },
              [this] (Bytes& data) {
                  // Anything else thrown, here an int in the caller's own fragment 0, becomes
                  // UnknownException placed at RunFragment.
                  EXPECT_THROW_AT (Work (WorkType::EncryptDataUnits, data, 0, 512), UnknownException, "Varnholde::EncryptionThreadPool::RunFragment");
              } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Case);
            const uint64 failingSector = c.FailingFragment * FloorSectors;
            // The hook throws before DoRealWork, so the failing fragment is left as plaintext
            // while the others are encrypted.
            Mode->OnCall = [&c, failingSector] (const RecordingMode& mode, const RecordingMode::Call& call) {
                if (call.SectorIndex == failingSector)
                    c.Fail();
                mode.DoRealWork (call);
            };
            Mode->ClearCalls();

            Bytes data = plaintext;
            c.Expect (data);
            // All four fragments were called, so the failure stopped none of the others.
            EXPECT_EQ (4u, Mode->GetCalls().size());

            // Every fragment but the failing one is done; that one failed before any work.
            Bytes expected = EncryptedInCaller (plaintext, 0, 512);
            const size_t failedBytes = FloorSectors * 512;
            // For fragment 2, say, the bytes from 2 * FloorSectors * 512 are put back to plaintext
            // in the expected image.
            std::copy (plaintext.begin(), plaintext.begin() + failedBytes, expected.begin() + c.FailingFragment * failedBytes);
            EXPECT_EQ (ToHex (expected), ToHex (data));
        }

        // After the failures, a plain request through the same pool must still give whole, correct
        // bytes.
        Mode->OnCall = [] (const RecordingMode& mode, const RecordingMode::Call& call) { mode.DoRealWork (call); };
        Bytes data = plaintext;
        Work (WorkType::EncryptDataUnits, data, 0, 512);
        EXPECT_EQ (ToHex (EncryptedInCaller (plaintext, 0, 512)), ToHex (data));
    }

    TEST_F (EncryptionThreadPoolTest, EveryFragmentFailingGivesOneException)
    {
        StartWith (8);
        // Every fragment throws an exception with its own first sector in the message. The caller
        // must get exactly one exception, whichever fragment it came from.
        Mode->OnCall = [] (const RecordingMode&, const RecordingMode::Call& call) {
            throw ParameterIncorrect ("Varnholde::Test::Fragment:" + std::to_string (call.SectorIndex));
        };

        // Fifty rounds let the fragments fail in varying orders across threads.
        for (int round = 0; round < 50; ++round)
        {
            Bytes data (8 * FloorSectors * 512, 0);
            Mode->ClearCalls();
            try
            {
                Work (WorkType::EncryptDataUnits, data, 0, 512);
                ADD_FAILURE() << "no exception";
            }
            catch (const ParameterIncorrect& e)
            {
                EXPECT_EQ (0u, std::string (e.what()).find ("Varnholde::Test::Fragment:"));
            }
            // All eight fragments run, even though each of them fails.
            EXPECT_EQ (8u, Mode->GetCalls().size());
        }
    }

    // Refused before any fragment runs, with or without the pool.
    TEST_F (EncryptionThreadPoolTest, UnknownWorkTypesAreRefused)
    {
        Bytes data (4 * FloorSectors * 512, 0);
        // A type the pool does not know, cast from 7.
        const WorkType::Enum unknown = static_cast<WorkType::Enum> (7);

        // The same refusal is checked without a pool here and with a four-worker pool next. DoWork
        // checks the type before any cut.
        EXPECT_THROW_AT (Work (unknown, data, 0, 512), ParameterIncorrect, "Varnholde::EncryptionThreadPool::DoWork");
        StartWith (4);
        EXPECT_THROW_AT (Work (unknown, data, 0, 512), ParameterIncorrect, "Varnholde::EncryptionThreadPool::DoWork");
        // The buffer and the log stay untouched, so nothing ran before the refusal.
        EXPECT_EQ (Bytes (4 * FloorSectors * 512, 0), data);
        EXPECT_TRUE (Mode->GetCalls().empty());
    }

    TEST_F (EncryptionThreadPoolTest, StopsAndStartsAgain)
    {
        EncryptionThreadPool::Stop();
        // A second Stop on a stopped pool must do nothing.
        EncryptionThreadPool::Stop();
        EXPECT_FALSE (EncryptionThreadPool::IsRunning());

        for (int cycle = 0; cycle < 3; ++cycle)
        {
            StartWith (3);
            // A second Start on a running pool must leave it running and usable.
            StartWith (3);
            EXPECT_TRUE (EncryptionThreadPool::IsRunning());

            const Bytes plaintext (3 * FloorSectors * 512, uint8_t (cycle));
            Bytes data = plaintext;
            Mode->ClearCalls();
            Work (WorkType::EncryptDataUnits, data, 5, 512);
            // Three workers and three floors give three fragments.
            EXPECT_EQ (3u, Mode->GetCalls().size());
            EXPECT_EQ (ToHex (EncryptedInCaller (plaintext, 5, 512)), ToHex (data));

            EncryptionThreadPool::Stop();
            EXPECT_FALSE (EncryptionThreadPool::IsRunning());
        }
    }

    // Stop while workers and callers hold fragments: everything taken is
    // finished before the workers leave, so no caller waits for ever and
    // every result is whole.
    TEST_F (EncryptionThreadPoolTest, StopFinishesTheWorkInFlight)
    {
        const size_t waitsBefore = SyncEventWatch::WaitsBegun();
        StartWith (8);
        // All eight workers must be asleep first, so that the stop's wake signal meets sleeping
        // workers.
        AwaitSleepingWorkers (waitsBefore, 8);

        BoundedEvent fragmentEntered ("every fragment to be held");
        BoundedEvent gate ("the gate to open");
        // Every fragment, the callers' and the workers', signals that it entered and then waits at
        // the gate. Stop is thus issued while all of them are in flight.
        Mode->OnCall = [&] (const RecordingMode& mode, const RecordingMode::Call& call) {
            fragmentEntered.Signal();
            gate.WaitFor();
            mode.DoRealWork (call);
        };

        // Four requests of two fragments each: one share of two processors
        // for each of them. The callers hold their first fragments, four
        // workers the second ones; four workers sleep.
        const size_t callerCount = 4;
        const Bytes plaintext (2 * FloorSectors * 512, 0x5e);
        std::vector<Bytes> results (callerCount, plaintext);
        BoundedEvent resultTaken ("every caller to get its result");
        std::vector<std::thread> callers;
        for (size_t i = 0; i < callerCount; ++i)
        {
            // The callers start 1000 sectors apart, so their fragments are told apart in the log
            // and in the reference bytes.
            callers.emplace_back ([&, i] {
                Work (WorkType::EncryptDataUnits, results[i], 1000 * i, 512);
                resultTaken.Signal();
            });
            // Waiting for 2 * (i + 1) entries holds both fragments of this caller before the next
            // starts, so each request sees the earlier ones running.
            fragmentEntered.WaitFor (2 * (i + 1));
        }

        // The stop is pending once the stopper wakes the sleeping workers to leave.
        BoundedEvent stopPending ("the stop to be pending");
        std::thread stopper ([&] {
            // The hook fires after the stopper's next event signal, the one that wakes the
            // sleeping workers. After it the stop is pending, and only then does the gate open.
            SyncEventWatch::AfterNextSignal ([&] { stopPending.Signal(); });
            EncryptionThreadPool::Stop();
        });
        stopPending.WaitFor();
        gate.Signal();

        // Each caller signals only once DoWork has returned, so a caller left waiting would show
        // up as a timeout here.
        resultTaken.WaitFor (callerCount);
        for (std::thread& caller : callers)
            caller.join();
        stopper.join();

        EXPECT_FALSE (EncryptionThreadPool::IsRunning());
        // Eight calls in all: every fragment taken before the stop ran once, to the end.
        EXPECT_EQ (2 * callerCount, Mode->GetCalls().size());
        for (size_t i = 0; i < callerCount; ++i)
            EXPECT_EQ (ToHex (EncryptedInCaller (plaintext, 1000 * i, 512)), ToHex (results[i])) << "caller " << i;
    }
}
