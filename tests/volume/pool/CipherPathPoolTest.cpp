// The thread pool and XTS on every cipher path: requests cut into fragments
// that the workers encrypt with the path in use give the bytes of the
// portable path in one thread, and the self test passes on each path.
#include <string>

#include <gtest/gtest.h>

#include "tests/crypto/HexBytes.h"
#include "tests/support/OnEveryCipherPath.h"
#include "tests/support/SeededRandom.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "tests/volume/pool/ProcessorCount.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionSelfTest.h"
#include "volume/EncryptionThreadPool.h"

namespace Varnholde
{
    namespace
    {
        // On every cipher path, with the thread pool reporting four processors.
        class CipherPathPoolTest : public OnEveryCipherPath
        {
        protected:
            ~CipherPathPoolTest () override
            {
                // The pool is static, so the fixture stops it after each test. A later test or
                // path then starts from a stopped pool.
                EncryptionThreadPool::Stop();
            }

            // Four workers, whatever the machine: requests of 32 KiB and more
            // are cut into fragments.
            ReportedProcessorCount Processors { 4 };
        };

        template <class AlgorithmClass>
        void CheckRequestsAgainstThePortablePath (SeededRandom& random)
        {
            for (int request = 0; request < 12; ++request)
            {
                const Bytes key = random.Bytes (32), xtsKey = random.Bytes (32);
                const SharedPtr<EncryptionAlgorithm> algorithm = KeyAlgorithm (SharedPtr<EncryptionAlgorithm> (new AlgorithmClass()), key, xtsKey);
                // Every third request uses 4096-byte sectors. Up to 300 sectors of 512 or 37 of
                // 4096 (300 * 512 / 4096 rounded down) keep requests near 150 KiB.
                const size_t sectorSize = request % 3 == 0 ? 4096 : 512;
                const uint64_t sectorCount = random.Between (1, 300 * 512 / sectorSize);
                // Start sectors are drawn up to 2^45 bytes' worth of sectors, so the tweaks reach
                // high unit numbers.
                const uint64_t sectorIndex = random.Between (0, (uint64_t (1) << 45) / sectorSize);
                const Bytes plaintext = random.Bytes (sectorCount * sectorSize);
                SCOPED_TRACE ("request " + std::to_string (request) + ": " + std::to_string (sectorCount) + " sectors of "
                    + std::to_string (sectorSize) + " bytes from sector " + std::to_string (sectorIndex));

                Bytes expected = plaintext;
                {
                    // Only the reference is made on the portable path, in one thread. The forced
                    // path ends with the scope, before the pooled run.
                    ForcedCipherPath portable (cipher_path::portable);
                    algorithm->GetMode()->EncryptSectorsSingleThread (expected.data(), sectorIndex, sectorCount, sectorSize);
                }

                Bytes data = plaintext;
                // The pooled run uses the path under test on the workers and on the caller.
                algorithm->EncryptSectors (data.data(), sectorIndex, sectorCount, sectorSize);
                ASSERT_EQ (ToHex (expected), ToHex (data));
                algorithm->DecryptSectors (data.data(), sectorIndex, sectorCount, sectorSize);
                ASSERT_EQ (ToHex (plaintext), ToHex (data));
            }
        }
    }

    TEST_P (CipherPathPoolTest, RequestsThroughThePoolGiveThePortableBytes)
    {
        SeededRandom random (0x9001);
        SCOPED_TRACE (random.Description());
        EncryptionThreadPool::Start();

        // GOST and Grasshopper share one random stream, so a failing request is located by the
        // seed in the trace.
        CheckRequestsAgainstThePortablePath<GOST> (random);
        CheckRequestsAgainstThePortablePath<GRASSHOPPER> (random);
    }

    TEST_P (CipherPathPoolTest, SelfTestPassesWithAndWithoutThePool)
    {
        // The path's narrow name is widened byte by byte. This assumes ASCII, to compare it with
        // the name the self test reports.
        const std::string name = cipher_path_in_use().name;
        EXPECT_EQ (std::wstring (name.begin(), name.end()), EncryptionSelfTest::GetCipherPathName());
        // The self test runs first with the pool stopped and then with it running, so both
        // single-thread and pooled operation are checked on this path.
        EncryptionSelfTest::TestAll();
        EncryptionThreadPool::Start();
        ASSERT_TRUE (EncryptionThreadPool::IsRunning());
        EncryptionSelfTest::TestAll();
    }

    INSTANTIATE_TEST_SUITE_P (EveryPath, CipherPathPoolTest, ::testing::ValuesIn (EveryCipherPath()), CipherPathTestName);
}
