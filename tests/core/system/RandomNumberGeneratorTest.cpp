#include <vector>

#include <gtest/gtest.h>

#include "core/system/RandomNumberGenerator.h"
#include "platform/PlatformExceptions.h"
#include "tests/core/system/RecordingHash.h"
#include "tests/support/ExceptionExpectations.h"

namespace Varnholde
{
    namespace
    {
        const size_t PoolSize = RandomNumberGenerator::PoolSize;

        void AddToVector (std::vector<byte>& pool, size_t offset, const std::vector<byte>& bytes, size_t count)
        {
            for (size_t i = 0; i < count && offset + i < pool.size(); ++i)
                pool[offset + i] = static_cast<byte> (pool[offset + i] + bytes[i]);
        }

        // Reads the pool's history off a RecordingHash: every stir hashes
        // the pool once per pass, and each pass adds a known digest.
        class PoolHistory
        {
        public:
            explicit PoolHistory (const RecordingHash& hash)
                : Hash (hash), PassesPerStir ((PoolSize + hash.DigestSize - 1) / hash.DigestSize) { }

            size_t Stirs () const
            {
                EXPECT_EQ (0u, Hash.Inputs.size() % PassesPerStir) << "a stir cut short";
                return Hash.Inputs.size() / PassesPerStir;
            }

            std::vector<byte> Before (size_t stir) const { return Hash.Inputs.at (stir * PassesPerStir); }

            std::vector<byte> After (size_t stir) const
            {
                const size_t lastPass = (stir + 1) * PassesPerStir - 1;
                std::vector<byte> pool = Hash.Inputs.at (lastPass);
                AddToVector (pool, (PassesPerStir - 1) * Hash.DigestSize, Hash.DigestNumber (lastPass), Hash.DigestSize);
                return pool;
            }

            // Each pass of each stir hashed the pool as the passes before
            // it left it: digest k added to pool bytes [k x size, (k + 1) x size).
            void ExpectEveryPassToAddItsDigest () const
            {
                for (size_t pass = 0; pass < Hash.Inputs.size(); ++pass)
                {
                    if (pass % PassesPerStir == 0)
                        continue;

                    std::vector<byte> expected = Hash.Inputs[pass - 1];
                    AddToVector (expected, (pass % PassesPerStir - 1) * Hash.DigestSize, Hash.DigestNumber (pass - 1), Hash.DigestSize);
                    ASSERT_EQ (expected, Hash.Inputs[pass]) << "pass " << pass;
                }
            }

        private:
            const RecordingHash& Hash;
            const size_t PassesPerStir;
        };

        // What the pool must become as bytes are added: the last pool seen,
        // plus each byte at the write position, stirred after every 16th.
        class PoolModel
        {
        public:
            PoolModel (const RecordingHash& hash, size_t lastStir, size_t writePosition)
                : History (hash), Pool (History.After (lastStir)), NextStir (lastStir + 1), WritePosition (writePosition), BytesSinceMix (0) { }

            void Add (const std::vector<byte>& data)
            {
                for (byte value : data)
                {
                    Pool[WritePosition] = static_cast<byte> (Pool[WritePosition] + value);
                    WritePosition = (WritePosition + 1) % PoolSize;

                    if (++BytesSinceMix == 16)
                    {
                        ASSERT_LT (NextStir, History.Stirs()) << "no stir after the 16th byte";
                        ASSERT_EQ (Pool, History.Before (NextStir));
                        Pool = History.After (NextStir++);
                        BytesSinceMix = 0;
                    }
                }
                EXPECT_EQ (NextStir, History.Stirs()) << "a stir too many";
            }

        private:
            PoolHistory History;
            std::vector<byte> Pool;
            size_t NextStir;
            size_t WritePosition;
            size_t BytesSinceMix;
        };

        std::vector<byte> Sequence (size_t size, byte first)
        {
            std::vector<byte> bytes (size);
            for (size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<byte> (first + i * 3);
            return bytes;
        }

        void Add (const std::vector<byte>& bytes)
        {
            RandomNumberGenerator::AddToPool (ConstBufferPtr (bytes.data(), bytes.size()));
        }

        // The start-up exercise recomputed: 3200 counting bytes, then a copy
        // of the pool, stirred with GOST R 34.11-2012 after every 16 bytes.
        std::vector<byte> ReferencePrimedPool ()
        {
            Stribog hash;
            SecureBuffer digest (hash.GetDigestSize());
            std::vector<byte> pool (PoolSize, 0);
            size_t writePosition = 0;
            size_t bytesSinceMix = 0;

            auto add = [&] (byte value) {
                pool[writePosition] = static_cast<byte> (pool[writePosition] + value);
                writePosition = (writePosition + 1) % PoolSize;
                if (++bytesSinceMix < 16)
                    return;

                bytesSinceMix = 0;
                for (size_t i = 0; i < PoolSize; )
                {
                    hash.ProcessData (ConstBufferPtr (pool.data(), pool.size()));
                    hash.GetDigest (digest);
                    for (size_t d = 0; d < digest.Size() && i < PoolSize; ++d, ++i)
                        pool[i] = static_cast<byte> (pool[i] + digest[d]);
                }
            };

            for (size_t n = 0; n < 3200; ++n)
                add (static_cast<byte> (n));
            const std::vector<byte> copy = pool;
            for (byte value : copy)
                add (value);
            return pool;
        }

        class RandomNumberGeneratorTest : public ::testing::Test
        {
        protected:
            void TearDown () override { RandomNumberGenerator::Stop(); }

            // Started with a recording hash; the start's 320 bytes of system
            // data caused 20 stirs, leaving both positions and the count at 0.
            RecordingHash& StartRecording (size_t digestSize)
            {
                RecordingHash* hash = new RecordingHash (digestSize);
                SelectedHash = SharedPtr<Hash> (hash);
                RandomNumberGenerator::SetHash (SelectedHash);
                RandomNumberGenerator::Start();
                EXPECT_EQ (20u, PoolHistory (*hash).Stirs());
                return *hash;
            }

            // Keeps the recording alive after the generator lets go of it.
            SharedPtr<Hash> SelectedHash;
        };
    }

    TEST_F (RandomNumberGeneratorTest, NothingIsDrawnOrAddedUnlessRunning)
    {
        byte data[4] = { };
        EXPECT_FALSE (RandomNumberGenerator::IsRunning());
        EXPECT_THROW_AT (RandomNumberGenerator::GetData (BufferPtr (data, 4), true), NotInitialized, "Varnholde::RandomNumberGenerator::GetData");
        EXPECT_THROW_AT (RandomNumberGenerator::AddToPool (ConstBufferPtr (data, 4)), NotInitialized, "Varnholde::RandomNumberGenerator::AddToPool");

        RandomNumberGenerator::Start();
        EXPECT_TRUE (RandomNumberGenerator::IsRunning());
        RandomNumberGenerator::GetData (BufferPtr (data, 4), false);
        RandomNumberGenerator::AddToPool (ConstBufferPtr (data, 4));

        RandomNumberGenerator::Stop();
        EXPECT_FALSE (RandomNumberGenerator::IsRunning());
        EXPECT_THROW_AT (RandomNumberGenerator::GetData (BufferPtr (data, 4), true), NotInitialized, "Varnholde::RandomNumberGenerator::GetData");
        EXPECT_THROW_AT (RandomNumberGenerator::AddToPool (ConstBufferPtr (data, 4)), NotInitialized, "Varnholde::RandomNumberGenerator::AddToPool");

        RandomNumberGenerator::Start();
        RandomNumberGenerator::GetData (BufferPtr (data, 4), true);
    }

    TEST_F (RandomNumberGeneratorTest, StartPrimesThePoolWithTheFixedExercise)
    {
        // The first stir after the exercise sees its pool with 16 bytes of
        // /dev/urandom added at the front.
        RecordingHash& hash = StartRecording (64);
        const std::vector<byte> primed = ReferencePrimedPool();
        const std::vector<byte> firstSeen = PoolHistory (hash).Before (0);

        EXPECT_EQ (std::vector<byte> (primed.begin() + 16, primed.end()), std::vector<byte> (firstSeen.begin() + 16, firstSeen.end()));
        EXPECT_NE (std::vector<byte> (primed.begin(), primed.begin() + 16), std::vector<byte> (firstSeen.begin(), firstSeen.begin() + 16));
    }

    TEST_F (RandomNumberGeneratorTest, StirsAddDigestsOfTheChangingPoolAndEveryByteAddedCounts)
    {
        // Digests that cover the pool in five, seven (the last one in part)
        // and ten passes.
        for (size_t digestSize : { 64, 48, 32 })
        {
            SCOPED_TRACE (digestSize);
            RecordingHash& hash = StartRecording (digestSize);
            PoolModel model (hash, 19, 0);

            // The 16-byte count runs across calls: 15 single bytes stir
            // nothing, the 16th stirs; 7 + 9 stir once; 33 stir twice and
            // leave one that 15 more complete. 320 more wrap the position.
            for (int i = 0; i < 15; ++i)
            {
                const std::vector<byte> single (1, static_cast<byte> (i + 1));
                Add (single);
                model.Add (single);
            }
            EXPECT_EQ (20u, PoolHistory (hash).Stirs());

            for (const std::vector<byte>& data : { Sequence (1, 99), Sequence (7, 1), Sequence (9, 50), Sequence (33, 7),
                     Sequence (15, 200), Sequence (320, 13), Sequence (16, 77) })
            {
                Add (data);
                model.Add (data);
            }
            EXPECT_EQ (20u + 1 + 1 + 2 + 1 + 20 + 1, PoolHistory (hash).Stirs());

            PoolHistory (hash).ExpectEveryPassToAddItsDigest();
            EXPECT_EQ (0u, hash.InitCount) << "the hash carries on; it is never reset";
            RandomNumberGenerator::Stop();
        }
    }

    TEST_F (RandomNumberGeneratorTest, GetDataCombinesTwoStirredPoolsAroundAnInversion)
    {
        RecordingHash& hash = StartRecording (64);
        const PoolHistory history (hash);
        size_t readPosition = 0;

        struct Request
        {
            size_t Size;
            bool Fast;
        };

        // Lengths that carry the read position over the end of the pool.
        for (const Request& request : { Request { 100, true }, Request { 64, false }, Request { 0, true }, Request { 320, true }, Request { 7, false } })
        {
            SCOPED_TRACE (request.Size);
            const size_t firstStir = history.Stirs();

            std::vector<byte> output (request.Size, 0xA5);
            RandomNumberGenerator::GetData (BufferPtr (output.data(), output.size()), request.Fast);

            // System data: 320 bytes from /dev/urandom, and 320 more (from
            // /dev/random) unless fast, then a stir; after the inversion 320
            // bytes from /dev/urandom and a stir.
            const size_t gatherStirs = request.Fast ? 20 : 40;
            ASSERT_EQ (firstStir + gatherStirs + 1 + 20 + 1, history.Stirs());

            const std::vector<byte> firstPool = history.After (firstStir + gatherStirs);
            const std::vector<byte> secondPool = history.After (firstStir + gatherStirs + 21);

            std::vector<byte> expected (request.Size, 0xA5);
            for (size_t i = 0; i < request.Size; ++i)
                expected[i] = static_cast<byte> (expected[i] + firstPool[(readPosition + i) % PoolSize]);
            readPosition = (readPosition + request.Size) % PoolSize;
            for (size_t i = 0; i < request.Size; ++i)
                expected[i] ^= secondPool[(readPosition + i) % PoolSize];
            readPosition = (readPosition + request.Size) % PoolSize;
            EXPECT_EQ (expected, output);

            // After the inversion the first new system bytes go in at the
            // write position, which every gathering of 320 leaves at 0; the
            // rest of the pool is the inverted first pool.
            const std::vector<byte> afterInversion = history.Before (firstStir + gatherStirs + 1);
            for (size_t i = 16; i < PoolSize; ++i)
                ASSERT_EQ (static_cast<byte> (~firstPool[i]), afterInversion[i]) << "pool byte " << i;
        }

        history.ExpectEveryPassToAddItsDigest();
    }

    TEST_F (RandomNumberGeneratorTest, OversizedRequestIsRefusedWithThePoolUnchanged)
    {
        RecordingHash& hash = StartRecording (64);
        const PoolHistory history (hash);

        std::vector<byte> largest (320, 0);
        RandomNumberGenerator::GetData (BufferPtr (largest.data(), largest.size()), true);
        const size_t stirs = history.Stirs();

        std::vector<byte> tooLarge (321, 0);
        EXPECT_THROW_AT (RandomNumberGenerator::GetData (BufferPtr (tooLarge.data(), tooLarge.size()), true),
            ParameterIncorrect, "Varnholde::RandomNumberGenerator::GetData");
        EXPECT_EQ (std::vector<byte> (321, 0), tooLarge);
        EXPECT_EQ (stirs, history.Stirs());

        // The pool, its write position and its count are as the last request
        // left them.
        PoolModel model (hash, stirs - 1, 0);
        const std::vector<byte> data = Sequence (16, 3);
        Add (data);
        model.Add (data);
    }

    TEST_F (RandomNumberGeneratorTest, StartWhileRunningChangesNothingAndStopReleasesTheHash)
    {
        RecordingHash& hash = StartRecording (64);
        const PoolHistory history (hash);
        PoolModel model (hash, 19, 0);

        RandomNumberGenerator::SetUserDataAdded (true);
        const std::vector<byte> first = Sequence (5, 1);
        Add (first);
        model.Add (first);

        RandomNumberGenerator::Start();
        EXPECT_EQ (20u, history.Stirs()) << "the exercise ran again";
        EXPECT_TRUE (RandomNumberGenerator::IsUserDataAdded());

        const std::vector<byte> second = Sequence (11, 40);
        Add (second);
        model.Add (second);
        EXPECT_EQ (21u, history.Stirs());

        RandomNumberGenerator::Stop();
        EXPECT_FALSE (RandomNumberGenerator::IsUserDataAdded());

        // Stop let go of the selected hash: the next start stirs with its own.
        RandomNumberGenerator::Start();
        RandomNumberGenerator::SetUserDataAdded (true);
        std::vector<byte> data (64, 0);
        RandomNumberGenerator::GetData (BufferPtr (data.data(), data.size()), true);
        EXPECT_EQ (21u, history.Stirs());
        EXPECT_NE (std::vector<byte> (64, 0), data);

        RandomNumberGenerator::Stop();
        RandomNumberGenerator::Start();
        EXPECT_FALSE (RandomNumberGenerator::IsUserDataAdded()) << "a start begins without user data";
    }
}
