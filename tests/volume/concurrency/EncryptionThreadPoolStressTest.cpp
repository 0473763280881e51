#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformExceptions.h"
#include "tests/crypto/HexBytes.h"
#include "tests/support/RunThreads.h"
#include "tests/support/SeededRandom.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "tests/volume/pool/ProcessorCount.h"
#include "tests/volume/pool/RecordingMode.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionThreadPool.h"

namespace Varnholde
{
    namespace
    {
        const int CallerCount = 12;
        const int RequestsPerCaller = 24;
        // Enough workers that requests are still cut with every caller running.
        const long ProcessorCount = 32;
        // Requests of up to eight fragments.
        const uint64 MaxRequestSize = 8 * EncryptionThreadPool::MinFragmentSize;

        class EncryptionThreadPoolStress : public ::testing::Test
        {
        protected:
            EncryptionThreadPoolStress () : Random (0x5354524553)
            {
                Algorithms.push_back (KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GOST()), Random.Bytes (32), Random.Bytes (32)));
                Algorithms.push_back (KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()), Random.Bytes (32), Random.Bytes (32)));

                ReportedProcessorCount reported (ProcessorCount);
                EncryptionThreadPool::Start();
            }

            ~EncryptionThreadPoolStress () override
            {
                EncryptionThreadPool::Stop();
            }

            // Random requests through the pool, each checked against the
            // calling thread's own result, there and back.
            void RunCaller (uint64 seed, std::atomic<int>& mismatches)
            {
                SeededRandom random (seed);
                for (int request = 0; request < RequestsPerCaller; ++request)
                {
                    const SharedPtr<EncryptionAlgorithm>& algorithm = Algorithms[random.Between (0, Algorithms.size() - 1)];
                    const size_t sectorSize = random.Between (0, 3) == 0 ? 4096 : 512;
                    const uint64 sectorCount = random.Between (1, MaxRequestSize / sectorSize);
                    const uint64 sectorIndex = random.Between (0, uint64 (1) << 40);
                    const Bytes plaintext = random.Bytes (sectorCount * sectorSize);

                    Bytes expected = plaintext, actual = plaintext;
                    algorithm->GetMode()->EncryptSectorsSingleThread (expected.data(), sectorIndex, sectorCount, sectorSize);
                    algorithm->EncryptSectors (actual.data(), sectorIndex, sectorCount, sectorSize);
                    if (expected != actual)
                        ++mismatches;

                    algorithm->DecryptSectors (actual.data(), sectorIndex, sectorCount, sectorSize);
                    if (plaintext != actual)
                        ++mismatches;
                }
            }

            // Gives a recording mode the Grasshopper ciphers and a key of its own.
            void KeyRecordingMode (RecordingMode& mode) const
            {
                mode.SetCiphers (Algorithms[1]->GetCiphers());
                const Bytes xtsKey (32, 1);
                mode.SetKey (ConstBufferPtr (xtsKey.data(), xtsKey.size()));
            }

            // Runs caller (i) on CallerCount threads while another thread
            // stops the pool and starts it again, with another processor
            // count each time, until all callers are done.
            void RunCallersWhileThePoolRestarts (const std::function<void(int)>& caller)
            {
                std::atomic<bool> callersDone (false);
                std::thread controller ([&callersDone] {
                    for (long cycle = 0; !callersDone.load(); ++cycle)
                    {
                        EncryptionThreadPool::Stop();
                        ReportedProcessorCount reported (2 + cycle % (ProcessorCount - 1));
                        EncryptionThreadPool::Start();
                    }
                });

                RunThreads (CallerCount, caller);
                callersDone.store (true);
                controller.join();
            }

            SeededRandom Random;
            std::vector<SharedPtr<EncryptionAlgorithm> > Algorithms;
        };
    }

    TEST_F (EncryptionThreadPoolStress, ManyCallersWithRandomRequests)
    {
        SCOPED_TRACE (Random.Description());
        std::atomic<int> mismatches (0);
        RunThreads (CallerCount, [this, &mismatches] (int i) { RunCaller (Random.GetSeed() + i, mismatches); });
        EXPECT_EQ (0, mismatches.load());
    }

    // Callers go on while the pool stops and starts under them: work queued
    // before a stop is finished, work that comes later runs in its caller.
    TEST_F (EncryptionThreadPoolStress, CallersWhileThePoolStopsAndStarts)
    {
        SCOPED_TRACE (Random.Description());
        std::atomic<int> mismatches (0);
        RunCallersWhileThePoolRestarts ([this, &mismatches] (int i) { RunCaller (Random.GetSeed() + 100 + i, mismatches); });
        EXPECT_EQ (0, mismatches.load());
    }

    // Every fragment of every request fails, on many threads at once: each
    // caller gets exactly one exception of the class thrown, nothing is
    // stored or deleted twice, and every sector is in exactly one fragment.
    TEST_F (EncryptionThreadPoolStress, FragmentsFailingTogether)
    {
        RecordingMode mode;
        KeyRecordingMode (mode);
        mode.OnCall = [] (const RecordingMode&, const RecordingMode::Call& call) {
            if (call.SectorIndex % 3 == 0)
                throw std::runtime_error ("fragment " + std::to_string (call.SectorIndex));
            throw ParameterIncorrect ("Varnholde::Test::Fragment:" + std::to_string (call.SectorIndex));
        };

        std::atomic<int> wrongOutcomes (0);
        RunThreads (CallerCount, [&mode, &wrongOutcomes] (int) {
            for (int request = 0; request < RequestsPerCaller; ++request)
            {
                Bytes data (MaxRequestSize, 0);
                try
                {
                    EncryptionThreadPool::DoWork (EncryptionThreadPool::WorkType::EncryptDataUnits, &mode, data.data(), 0, MaxRequestSize / 512, 512);
                    ++wrongOutcomes;
                }
                catch (const ParameterIncorrect&)
                {
                }
                catch (const ExternalException&)
                {
                }
                catch (...)
                {
                    ++wrongOutcomes;
                }
            }
        });

        EXPECT_EQ (0, wrongOutcomes.load());
        uint64 sectorsTried = 0;
        for (const RecordingMode::Call& call : mode.GetCalls())
            sectorsTried += call.SectorCount;
        EXPECT_EQ (CallerCount * RequestsPerCaller * MaxRequestSize / 512, sectorsTried);
    }

    // Failing and succeeding requests while the pool stops and starts under
    // them: each caller learns of its own request's failure, never of
    // another's, and an item a caller still holds is not handed on.
    TEST_F (EncryptionThreadPoolStress, FailuresWhileThePoolStopsAndStarts)
    {
        SCOPED_TRACE (Random.Description());
        const uint64 FailingSectors = uint64 (1) << 40;

        RecordingMode mode;
        KeyRecordingMode (mode);
        mode.OnCall = [FailingSectors] (const RecordingMode& self, const RecordingMode::Call& call) {
            if (call.SectorIndex >= FailingSectors)
                throw ParameterIncorrect ("Varnholde::Test::Fragment:" + std::to_string (call.SectorIndex));
            self.DoRealWork (call);
        };

        std::atomic<int> wrongOutcomes (0);
        RunCallersWhileThePoolRestarts ([&] (int i) {
            SeededRandom random (Random.GetSeed() + 200 + i);
            for (int request = 0; request < 4 * RequestsPerCaller; ++request)
            {
                const bool failing = random.Between (0, 1) == 1;
                const uint64 sectorCount = random.Between (2, MaxRequestSize / 512);
                const uint64 sectorIndex = (failing ? FailingSectors : 0) + random.Between (0, 1000);
                Bytes data (sectorCount * 512, 0);
                try
                {
                    EncryptionThreadPool::DoWork (EncryptionThreadPool::WorkType::EncryptDataUnits, &mode, data.data(), sectorIndex, sectorCount, 512);
                    if (failing)
                        ++wrongOutcomes;
                }
                catch (const ParameterIncorrect&)
                {
                    if (!failing)
                        ++wrongOutcomes;
                }
                catch (...)
                {
                    ++wrongOutcomes;
                }
            }
        });

        EXPECT_EQ (0, wrongOutcomes.load());
    }
}
