/*
 * Stress tests of RandomNumberGenerator's static interface from many threads. Each thread writes
 * only its own slots of a shared outputs vector, at index thread * rounds + round. The first test
 * swaps in a RecordingHash, so that every hash pass is logged, and rebuilds from that log what
 * each request must have returned. The second runs the real hash and only checks that no draw
 * repeats. The third starts and stops the generator under running callers. TearDown stops the
 * generator after each test, so every test calls Start itself.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"
#include "tests/core/system/RecordingHash.h"
#include "tests/support/RunThreads.h"

namespace Varnholde
{
    namespace
    {
        // Read positions wrap at this size when the expected bytes are rebuilt below.
        const size_t PoolSize = RandomNumberGenerator::PoolSize;
        const int ThreadCount = 8;

        class RandomNumberGeneratorConcurrencyTest : public ::testing::Test
        {
        protected:
            void TearDown () override { RandomNumberGenerator::Stop(); }
        };
    }

    // Every request keeps the lock across both gatherings and both stirs:
    // the stirs of the whole run fall into blocks of 42, one per request,
    // and each request's bytes are exactly those of its own block.
    TEST_F (RandomNumberGeneratorConcurrencyTest, ConcurrentRequestsNeverInterleave)
    {
        const size_t rounds = 20;
        const size_t requestSize = 48;

        // The raw pointer stays valid for the whole test, because the local shared pointer hash
        // holds the object until the end.
        RecordingHash* recording = new RecordingHash (64);
        SharedPtr<Hash> hash (recording);
        RandomNumberGenerator::SetHash (hash);
        RandomNumberGenerator::Start();
        // Each stir leaves five entries in recording->Inputs, and each 48-byte request makes 42
        // stirs. startStirs counts the stirs Start made before any request, so the stirs of
        // request k begin at startStirs + 42·k.
        const size_t passesPerStir = 5;
        const size_t stirsPerRequest = 42;
        const size_t startStirs = recording->Inputs.size() / passesPerStir;

        std::vector<std::vector<byte> > outputs (ThreadCount * rounds);
        RunThreads (ThreadCount, [&] (int thread) {
            for (size_t round = 0; round < rounds; ++round)
            {
                std::vector<byte>& output = outputs[thread * rounds + round];
                output.assign (requestSize, 0);
                RandomNumberGenerator::GetData (BufferPtr (output.data(), output.size()), true);
            }
        });

        // Every index computed below depends on this count, so it is checked first and fatally.
        // With 8 threads of 20 rounds it is (startStirs + 42 × 160) × 5 entries.
        ASSERT_EQ ((startStirs + stirsPerRequest * outputs.size()) * passesPerStir, recording->Inputs.size());

        // Rebuilds the pool as it stood after a given stir. It takes the input of that stir's last
        // pass and adds that pass's 64-byte digest, byte by byte and modulo 256, into bytes 256 to
        // 319. For stir 3, lastPass is 4 × 5 − 1 = 19.
        auto poolAfterStir = [&] (size_t stir) {
            const size_t lastPass = (stir + 1) * passesPerStir - 1;
            std::vector<byte> pool = recording->Inputs[lastPass];
            const std::vector<byte> digest = recording->DigestNumber (lastPass);
            for (size_t i = 0; i < 64; ++i)
                pool[256 + i] = static_cast<byte> (pool[256 + i] + digest[i]);
            return pool;
        };

        // What request number k received, whoever made it.
        std::multiset<std::vector<byte> > expected;
        for (size_t k = 0; k < outputs.size(); ++k)
        {
            const size_t firstStir = startStirs + k * stirsPerRequest;
            // Stir 20 of the request's block ends the first gathering and stir 41 the second. For
            // k = 1 these are stirs startStirs + 62 and startStirs + 83.
            const std::vector<byte> firstPool = poolAfterStir (firstStir + 20);
            const std::vector<byte> secondPool = poolAfterStir (firstStir + 41);
            // Each request consumes 2 × 48 bytes, so request k reads from 96·k modulo PoolSize.
            // The second read lies 48 bytes past the first, and the output is the first read XOR
            // the second.
            const size_t readPosition = (2 * requestSize * k) % PoolSize;

            std::vector<byte> bytes (requestSize);
            for (size_t i = 0; i < requestSize; ++i)
            {
                bytes[i] = static_cast<byte> (firstPool[(readPosition + i) % PoolSize]
                    ^ secondPool[(readPosition + requestSize + i) % PoolSize]);
            }
            expected.insert (bytes);
        }

        // Compared as multisets because which thread made request k is not fixed. Only the
        // collection of results, duplicates included, must match.
        EXPECT_EQ (expected, std::multiset<std::vector<byte> > (outputs.begin(), outputs.end()));
    }

    // The real generator under load: draws of both kinds while others add
    // data and read the flags. Every draw is new.
    TEST_F (RandomNumberGeneratorConcurrencyTest, DrawsAndAdditionsFromManyThreads)
    {
        RandomNumberGenerator::Start();
        const size_t rounds = 12;

        std::vector<std::vector<byte> > outputs (ThreadCount * rounds);
        RunThreads (ThreadCount, [&] (int thread) {
            for (size_t round = 0; round < rounds; ++round)
            {
                // Threads 3 and 7 only add data and set the flag, so their output slots stay
                // empty. The other six threads draw, so 3/4 of the 96 slots receive 64 bytes.
                if (thread % 4 == 3)
                {
                    const std::vector<byte> data (37, static_cast<byte> (thread + round));
                    RandomNumberGenerator::AddToPool (ConstBufferPtr (data.data(), data.size()));
                    RandomNumberGenerator::SetUserDataAdded (true);
                    continue;
                }

                EXPECT_TRUE (RandomNumberGenerator::IsRunning());
                // The result is dropped; the call is there so the flag is read while other threads
                // set it.
                RandomNumberGenerator::IsUserDataAdded();
                std::vector<byte>& output = outputs[thread * rounds + round];
                output.assign (64, 0);
                // Even rounds pass true and odd rounds false, so both kinds of draw run at the
                // same time.
                RandomNumberGenerator::GetData (BufferPtr (output.data(), output.size()), round % 2 == 0);
            }
        });

        std::set<std::vector<byte> > distinct;
        for (const std::vector<byte>& output : outputs)
        {
            // Empty slots belong to adding threads and are skipped. A draw inserted a second time
            // fails at once.
            if (!output.empty())
            {
                EXPECT_TRUE (distinct.insert (output).second) << "a draw came out twice";
            }
        }
        // 8 × 12 × 3 / 4 = 72 distinct draws, one for each drawing slot.
        EXPECT_EQ (ThreadCount * rounds * 3 / 4, distinct.size());
        // This holds once any adding thread has run, since nothing in this test sets the flag back
        // to false.
        EXPECT_TRUE (RandomNumberGenerator::IsUserDataAdded());
    }

    // A generator stopped while other threads draw or add: those calls either
    // finish or fail with NotInitialized, never touch the released pool.
    TEST_F (RandomNumberGeneratorConcurrencyTest, StopWhileOthersDrawIsNotInitializedForThem)
    {
        std::atomic<bool> done (false);
        std::atomic<size_t> refused (0);

        // The last thread starts and stops the generator under the others.
        RunThreads (ThreadCount + 1, [&] (int t) {
            // Thread 8, the one past the workers, cycles the generator 200 times and then sets
            // done, which ends every worker loop. Its last call is Stop, so the generator ends the
            // test stopped.
            if (t == ThreadCount)
            {
                for (int cycle = 0; cycle < 200; ++cycle)
                {
                    RandomNumberGenerator::Start();
                    std::this_thread::yield();
                    RandomNumberGenerator::Stop();
                }
                done = true;
                return;
            }

            // Even workers draw into data and odd workers add data's 64 bytes, until done is set.
            std::vector<byte> data (64);
            while (!done)
            {
                try
                {
                    if (t % 2 == 0)
                        RandomNumberGenerator::GetData (BufferPtr (data.data(), data.size()), true);
                    else
                        RandomNumberGenerator::AddToPool (ConstBufferPtr (data.data(), data.size()));
                }
                catch (NotInitialized&)
                {
                    // Only NotInitialized is caught here; any other exception leaves the worker.
                    ++refused;
                }
            }
        });

        // At least one call must have met a stopped generator.
        EXPECT_GT (refused.load(), 0u);
    }
}
