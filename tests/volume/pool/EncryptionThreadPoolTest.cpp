#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/BoundedEvent.h"
#include "tests/support/ExceptionExpectations.h"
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

        class EncryptionThreadPoolTest : public ::testing::Test
        {
        protected:
            EncryptionThreadPoolTest () : Mode (new RecordingMode)
            {
                const Bytes key (32, 0x0b), xtsKey (32, 0x0c);
                Algorithm.SetKey (ConstBufferPtr (key.data(), key.size()));
                Mode->SetCiphers (Algorithm.GetCiphers());
                Mode->SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));
            }

            ~EncryptionThreadPoolTest () override
            {
                EncryptionThreadPool::Stop();
            }

            void StartWith (long processors)
            {
                ReportedProcessorCount reported (processors);
                EncryptionThreadPool::Start();
            }

            void Work (WorkType::Enum type, Bytes& data, uint64 sectorIndex, size_t sectorSize)
            {
                EncryptionThreadPool::DoWork (type, Mode.get(), data.data(), sectorIndex, data.size() / sectorSize, sectorSize);
            }

            Bytes EncryptedInCaller (Bytes data, uint64 sectorIndex, size_t sectorSize)
            {
                Mode->EncryptionModeXTS::EncryptSectorsSingleThread (data.data(), sectorIndex, data.size() / sectorSize, sectorSize);
                return data;
            }

            GRASSHOPPER Algorithm;
            std::unique_ptr<RecordingMode> Mode;
        };
    }

    TEST_F (EncryptionThreadPoolTest, OneProcessorOrAFailedQueryStartsNoThread)
    {
        for (long processors : { 1L, 0L, -1L })
        {
            SCOPED_TRACE (processors);
            StartWith (processors);
            EXPECT_FALSE (EncryptionThreadPool::IsRunning());

            Bytes data (10 * 512, 1);
            Mode->ClearCalls();
            Work (WorkType::EncryptDataUnits, data, 0, 512);

            const std::vector<RecordingMode::Call> calls = Mode->GetCalls();
            ASSERT_EQ (1u, calls.size());
            EXPECT_EQ (std::this_thread::get_id(), calls[0].Thread);
            EXPECT_EQ (10u, calls[0].SectorCount);
        }
    }

    // One fragment per worker at most, the first (n mod t) one sector
    // longer, in order over the buffer.
    TEST_F (EncryptionThreadPoolTest, RequestsAreCutIntoOneFragmentPerWorker)
    {
        struct
        {
            long Processors;
            uint64 SectorCount;
            size_t SectorSize;
            std::vector<std::pair<uint64, uint64> > Fragments;   // first sector, sector count
        } cases[] = {
            { 8, 3, 512, { { 0, 1 }, { 1, 1 }, { 2, 1 } } },
            { 4, 10, 4096, { { 0, 3 }, { 3, 3 }, { 6, 2 }, { 8, 2 } } },
            { 2, 5, 512, { { 0, 3 }, { 3, 2 } } },
            { 64, 32, 512, { } },
            { 64, 65, 512, { } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::Message() << c.Processors << " processors, " << c.SectorCount << " sectors");
            EncryptionThreadPool::Stop();
            StartWith (c.Processors);
            ASSERT_TRUE (EncryptionThreadPool::IsRunning());

            Bytes data (c.SectorCount * c.SectorSize, 2);
            const uint64 firstSector = 100;
            Mode->ClearCalls();
            Work (WorkType::EncryptDataUnits, data, firstSector, c.SectorSize);

            std::vector<RecordingMode::Call> calls = Mode->GetCalls();
            std::sort (calls.begin(), calls.end(), [] (const RecordingMode::Call& a, const RecordingMode::Call& b) { return a.SectorIndex < b.SectorIndex; });

            if (c.Fragments.empty())
            {
                // 64 processors: 32 workers, never more.
                EXPECT_EQ (32u, calls.size());
                continue;
            }

            ASSERT_EQ (c.Fragments.size(), calls.size());
            for (size_t i = 0; i < calls.size(); ++i)
            {
                EXPECT_EQ (firstSector + c.Fragments[i].first, calls[i].SectorIndex);
                EXPECT_EQ (c.Fragments[i].second, calls[i].SectorCount);
                EXPECT_EQ (data.data() + c.Fragments[i].first * c.SectorSize, calls[i].Data);
                EXPECT_EQ (c.SectorSize, calls[i].SectorSize);
                EXPECT_NE (std::this_thread::get_id(), calls[i].Thread);
            }
        }
    }

    TEST_F (EncryptionThreadPoolTest, SingleSectorsStayInTheCallersThread)
    {
        StartWith (8);
        Bytes data (4096, 3);
        Work (WorkType::DecryptDataUnits, data, 7, 4096);

        const std::vector<RecordingMode::Call> calls = Mode->GetCalls();
        ASSERT_EQ (1u, calls.size());
        EXPECT_EQ (std::this_thread::get_id(), calls[0].Thread);
        EXPECT_FALSE (calls[0].Encrypt);

        Bytes empty;
        Work (WorkType::EncryptDataUnits, empty, 0, 512);
        EXPECT_EQ (1u, Mode->GetCalls().size());
    }

    // Every way of cutting a request gives the bytes of the single-thread
    // operation, for both algorithms, there and back.
    TEST (EncryptionThreadPoolSplitTest, EverySplitGivesTheSingleThreadResult)
    {
        SeededRandom random (0x53504c54);
        SCOPED_TRACE (random.Description());

        const SharedPtr<EncryptionAlgorithm> algorithms[] = {
            KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), random.Bytes (32), random.Bytes (32)),
            KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), random.Bytes (32), random.Bytes (32)),
        };
        const Bytes plaintext = random.Bytes (64 * 512);

        for (long workers = 1; workers <= 32; ++workers)
        {
            {
                ReportedProcessorCount reported (workers);
                EncryptionThreadPool::Start();
            }
            ASSERT_EQ (workers > 1, EncryptionThreadPool::IsRunning());

            for (uint64 units = 1; units <= 64; ++units)
            {
                for (const SharedPtr<EncryptionAlgorithm>& algorithm : algorithms)
                {
                    const uint64 firstUnit = random.Between (0, uint64 (1) << 45);
                    Bytes expected (plaintext.begin(), plaintext.begin() + units * 512);
                    Bytes actual = expected;

                    algorithm->GetMode()->EncryptSectorsSingleThread (expected.data(), firstUnit, units, 512);
                    algorithm->EncryptSectors (actual.data(), firstUnit, units, 512);
                    ASSERT_EQ (ToHex (expected), ToHex (actual)) << workers << " workers, " << units << " units from " << firstUnit;

                    algorithm->DecryptSectors (actual.data(), firstUnit, units, 512);
                    ASSERT_EQ (ToHex (plaintext.data(), units * 512), ToHex (actual)) << workers << " workers, " << units << " units";
                }
            }

            EncryptionThreadPool::Stop();
            ASSERT_FALSE (EncryptionThreadPool::IsRunning());
        }
    }

    // A failed fragment does not stop the others; the caller gets the
    // failure, with its class, once all are done, and the pool goes on.
    TEST_F (EncryptionThreadPoolTest, AFailedFragmentReachesTheCallerWithItsClass)
    {
        StartWith (4);
        const Bytes plaintext (8 * 512, 0x99);

        struct
        {
            const char* Case;
            std::function<void()> Fail;
            std::function<void (Bytes&)> Expect;
        } cases[] = {
            { "Exception", [] { throw VolumeProtected ("Varnholde::Test::Fail:1", L"/dev/x"); },
              [this] (Bytes& data) {
                  try { Work (WorkType::EncryptDataUnits, data, 0, 512); ADD_FAILURE() << "no exception"; }
                  catch (const VolumeProtected& e) { EXPECT_STREQ ("Varnholde::Test::Fail:1", e.what()); EXPECT_EQ (L"/dev/x", e.GetSubject()); }
              } },
            { "standard exception", [] { throw std::runtime_error ("disk on fire"); },
              [this] (Bytes& data) {
                  try { Work (WorkType::EncryptDataUnits, data, 0, 512); ADD_FAILURE() << "no exception"; }
                  catch (const ExternalException& e)
                  {
                      EXPECT_PRED_FORMAT2 (IsSourcePositionOf, e.what(), "Varnholde::EncryptionThreadPool::WorkThreadProc");
                      EXPECT_NE (std::wstring::npos, e.GetSubject().find (L"disk on fire"));
                  }
              } },
            { "anything else", [] { throw 42; },
              [this] (Bytes& data) {
                  EXPECT_THROW_AT (Work (WorkType::EncryptDataUnits, data, 0, 512), UnknownException, "Varnholde::EncryptionThreadPool::WorkThreadProc");
              } },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.Case);
            Mode->OnCall = [&c] (const RecordingMode& mode, const RecordingMode::Call& call) {
                if (call.SectorIndex == 2)
                    c.Fail();
                mode.DoRealWork (call);
            };
            Mode->ClearCalls();

            Bytes data = plaintext;
            c.Expect (data);
            EXPECT_EQ (4u, Mode->GetCalls().size());

            // Sectors 0-1 and 4-7 are done; 2-3 failed before any work.
            Bytes expected = EncryptedInCaller (plaintext, 0, 512);
            std::copy (plaintext.begin() + 2 * 512, plaintext.begin() + 4 * 512, expected.begin() + 2 * 512);
            EXPECT_EQ (ToHex (expected), ToHex (data));
        }

        Mode->OnCall = [] (const RecordingMode& mode, const RecordingMode::Call& call) { mode.DoRealWork (call); };
        Bytes data = plaintext;
        Work (WorkType::EncryptDataUnits, data, 0, 512);
        EXPECT_EQ (ToHex (EncryptedInCaller (plaintext, 0, 512)), ToHex (data));
    }

    TEST_F (EncryptionThreadPoolTest, EveryFragmentFailingGivesOneException)
    {
        StartWith (8);
        Mode->OnCall = [] (const RecordingMode&, const RecordingMode::Call& call) {
            throw ParameterIncorrect ("Varnholde::Test::Fragment:" + std::to_string (call.SectorIndex));
        };

        for (int round = 0; round < 50; ++round)
        {
            Bytes data (16 * 512, 0);
            try
            {
                Work (WorkType::EncryptDataUnits, data, 0, 512);
                ADD_FAILURE() << "no exception";
            }
            catch (const ParameterIncorrect& e)
            {
                EXPECT_EQ (0u, std::string (e.what()).find ("Varnholde::Test::Fragment:"));
            }
        }
    }

    TEST_F (EncryptionThreadPoolTest, UnknownWorkTypesAreRefused)
    {
        Bytes data (4 * 512, 0);
        const WorkType::Enum unknown = static_cast<WorkType::Enum> (7);

        EXPECT_THROW_AT (Work (unknown, data, 0, 512), ParameterIncorrect, "Varnholde::EncryptionThreadPool::DoWork");
        StartWith (4);
        EXPECT_THROW_AT (Work (unknown, data, 0, 512), ParameterIncorrect, "Varnholde::EncryptionThreadPool::WorkThreadProc");
        EXPECT_EQ (Bytes (4 * 512, 0), data);
    }

    TEST_F (EncryptionThreadPoolTest, StopsAndStartsAgain)
    {
        EncryptionThreadPool::Stop();
        EncryptionThreadPool::Stop();
        EXPECT_FALSE (EncryptionThreadPool::IsRunning());

        for (int cycle = 0; cycle < 3; ++cycle)
        {
            StartWith (3);
            StartWith (3);
            EXPECT_TRUE (EncryptionThreadPool::IsRunning());

            const Bytes plaintext (9 * 512, uint8_t (cycle));
            Bytes data = plaintext;
            Mode->ClearCalls();
            Work (WorkType::EncryptDataUnits, data, 5, 512);
            EXPECT_EQ (3u, Mode->GetCalls().size());
            EXPECT_EQ (ToHex (EncryptedInCaller (plaintext, 5, 512)), ToHex (data));

            EncryptionThreadPool::Stop();
            EXPECT_FALSE (EncryptionThreadPool::IsRunning());
        }
    }

    // Stop while fragments wait in the queue: the workers finish them before
    // they leave, so no caller waits for ever.
    TEST_F (EncryptionThreadPoolTest, StopFinishesTheQueuedWork)
    {
        StartWith (2);

        BoundedEvent fragmentEntered ("both workers to hold a fragment");
        BoundedEvent gate ("the gate to open");
        Mode->OnCall = [&] (const RecordingMode& mode, const RecordingMode::Call& call) {
            fragmentEntered.Signal();
            gate.WaitFor();
            mode.DoRealWork (call);
        };

        const size_t callerCount = 4;
        const Bytes plaintext (2 * 512, 0x5e);
        std::vector<Bytes> results (callerCount, plaintext);
        BoundedEvent requestQueued ("every caller to queue its request");
        BoundedEvent resultTaken ("every caller to get its result");
        std::vector<std::thread> callers;
        for (size_t i = 0; i < callerCount; ++i)
            callers.emplace_back ([&, i] {
                // A caller waits for its request only once all of it is queued.
                SyncEventWatch::BeforeNextWait ([&] { requestQueued.Signal(); });
                Work (WorkType::EncryptDataUnits, results[i], 10 * i, 512);
                resultTaken.Signal();
            });

        // Both workers hold a fragment; the rest of the requests wait in the queue.
        fragmentEntered.WaitFor (2);
        requestQueued.WaitFor (callerCount);

        // The stop is pending once the stopper wakes the workers to leave.
        BoundedEvent stopPending ("the stop to be pending");
        std::thread stopper ([&] {
            SyncEventWatch::AfterNextSignal ([&] { stopPending.Signal(); });
            EncryptionThreadPool::Stop();
        });
        stopPending.WaitFor();
        gate.Signal();

        resultTaken.WaitFor (callerCount);
        for (std::thread& caller : callers)
            caller.join();
        stopper.join();

        EXPECT_FALSE (EncryptionThreadPool::IsRunning());
        uint64 sectorsDone = 0;
        for (const RecordingMode::Call& call : Mode->GetCalls())
            sectorsDone += call.SectorCount;
        EXPECT_EQ (2 * callerCount, sectorsDone);
        for (size_t i = 0; i < callerCount; ++i)
            EXPECT_EQ (ToHex (EncryptedInCaller (plaintext, 10 * i, 512)), ToHex (results[i])) << "caller " << i;
    }

    // A caller woken by its request's completion still holds the request's
    // first item until it has taken the stored exception. A stop and start
    // meanwhile must not hand that item to another request: each caller
    // gets its own outcome.
    TEST_F (EncryptionThreadPoolTest, ARestartedPoolLeavesItemsThatCallersStillHold)
    {
        StartWith (2);

        // Sector 1000 waits for the gate. Sector 1001 fails; its worker stores
        // the failure in the request's first item, then frees its own.
        BoundedEvent gate ("the gate to open");
        BoundedEvent laterFailureStored ("the later request's failure to be stored");
        Mode->OnCall = [&] (const RecordingMode& mode, const RecordingMode::Call& call) {
            if (call.SectorIndex == 1000)
                gate.WaitFor();
            if (call.SectorIndex == 1001)
            {
                SyncEventWatch::AfterNextSignal ([&] { laterFailureStored.Signal(); });
                throw ParameterIncorrect ("Varnholde::Test::Fragment:1001");
            }
            mode.DoRealWork (call);
        };

        BoundedEvent lingererWoken ("the first caller to be woken by its completed request");
        BoundedEvent lingererMayGoOn ("the first caller to be let go on");
        BoundedEvent outcomeTaken ("the callers to take their outcomes");

        bool lingererFailed = false;
        std::thread lingerer ([&] {
            SyncEventWatch::AfterNextWait ([&] {
                lingererWoken.Signal();
                lingererMayGoOn.WaitFor();
            });
            Bytes data (2 * 512, 0);
            try
            {
                Work (WorkType::EncryptDataUnits, data, 0, 512);
            }
            catch (const ParameterIncorrect&)
            {
                lingererFailed = true;
            }
            outcomeTaken.Signal();
        });

        // The lingerer's sectors are done; it is held before it takes its outcome.
        lingererWoken.WaitFor();
        EncryptionThreadPool::Stop();
        StartWith (2);

        bool laterFailed = false;
        std::thread later ([&] {
            Bytes data (2 * 512, 0);
            try
            {
                Work (WorkType::EncryptDataUnits, data, 1000, 512);
            }
            catch (const ParameterIncorrect&)
            {
                laterFailed = true;
            }
            outcomeTaken.Signal();
        });

        // The later request's failure is stored while the lingerer is held;
        // the lingerer then takes what its item holds, and only then does
        // the later request complete.
        laterFailureStored.WaitFor();
        lingererMayGoOn.Signal();
        outcomeTaken.WaitFor (1);
        gate.Signal();
        outcomeTaken.WaitFor (2);
        lingerer.join();
        later.join();

        EXPECT_FALSE (lingererFailed);
        EXPECT_TRUE (laterFailed);
    }
}
