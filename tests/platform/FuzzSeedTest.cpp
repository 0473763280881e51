// The fuzzer starts from valid serialised objects committed under
// tests/fuzz/seeds/fuzz_serializer/. This test keeps them valid: it checks
// each file against a fresh serialisation, and rewrites them all when run with
// VARNHOLDE_WRITE_FUZZ_SEEDS=1 (after a deliberate change of the format).

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ExecutedProcessFailed.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Runs the writer on a fresh MemoryStream and copies everything written into a vector,
        // which outlives the stream that holds the bytes.
        std::vector<char> Serialized (const std::function<void(SharedPtr<Stream>)>& write)
        {
            SharedPtr<Stream> stream (new MemoryStream);
            write (stream);
            ConstBufferPtr bytes = dynamic_cast<const MemoryStream&> (*stream);
            return std::vector<char> (bytes.GetData(), bytes.GetData() + bytes.Size());
        }

        // Pairs a file name inside the seed directory with the code that produces that file's
        // expected bytes.
        struct Seed
        {
            const char* FileName;
            std::function<void(SharedPtr<Stream>)> Write;
        };
    }

    TEST (FuzzSeedTest, SeedsMatchTheCurrentFormat)
    {
        const char* sourceDirectory = std::getenv ("VARNHOLDE_SOURCE_DIR");
        // Without the source directory there is nowhere to find the seeds, so the test is skipped
        // rather than failed.
        if (!sourceDirectory)
            GTEST_SKIP() << "VARNHOLDE_SOURCE_DIR is not set (run through CTest)";
        const std::string seedDirectory = std::string (sourceDirectory) + "/tests/fuzz/seeds/fuzz_serializer/";
        const char* write = std::getenv ("VARNHOLDE_WRITE_FUZZ_SEEDS");
        // Only the exact value "1" switches to writing; an unset variable or any other value means
        // compare.
        const bool writeSeeds = write && std::string (write) == "1";

        // Every argument here is fixed, so each run serialises the same bytes. Changing any
        // argument changes the expected content, and the seeds must then be regenerated.
        const Seed seeds[] = {
            { "TimeOut", [] (SharedPtr<Stream> s) { TimeOut ("Varnholde::Poller::WaitForData:45").Serialize (s); } },
            { "ParameterIncorrect", [] (SharedPtr<Stream> s) { ParameterIncorrect ("Varnholde::Serializer::ValidateName:297", L"/dev/\u00e9\u0416").Serialize (s); } },
            { "SystemException", [] (SharedPtr<Stream> s) { SystemException ("Varnholde::File::Open:77", int64 (-13)).Serialize (s); } },
            { "ExecutedProcessFailed", [] (SharedPtr<Stream> s) { ExecutedProcessFailed ("Varnholde::Process::Execute:120", "losetup", 1, "losetup: /dev/loop0: failed\n").Serialize (s); } },
            { "ExternalException", [] (SharedPtr<Stream> s) { ExternalException ("Varnholde::CoreService::ProcessRequest:215", L"std::runtime_error: boom").Serialize (s); } },
            { "ExceptionList", [] (SharedPtr<Stream> s) {
                  // This seed is a list of two exceptions written with SerializeList, not a single
                  // object's Serialize.
                  std::list<SharedPtr<Exception> > list { SharedPtr<Exception> (new UserAbort ("u")), SharedPtr<Exception> (new SystemException ("s", int64 (5))) };
                  Serializable::SerializeList (s, list); } },
        };

        for (const Seed& seed : seeds)
        {
            // Tags every failure from this iteration with the seed's file name.
            SCOPED_TRACE (seed.FileName);
            const std::string path = seedDirectory + seed.FileName;
            const std::vector<char> expected = Serialized (seed.Write);

            if (writeSeeds)
            {
                // Truncation makes a shorter new serialisation replace the old file completely,
                // with no stale tail left.
                std::ofstream file (path, std::ios::binary | std::ios::trunc);
                file.write (expected.data(), expected.size());
                ASSERT_TRUE (file.good()) << path;
                // In write mode nothing is compared; the loop moves on to write the next seed.
                continue;
            }

            std::ifstream file (path, std::ios::binary);
            ASSERT_TRUE (file.is_open()) << path << " is missing; regenerate with VARNHOLDE_WRITE_FUZZ_SEEDS=1";
            // Reads the whole file as raw bytes; the extra parentheses keep this from being parsed
            // as a function declaration.
            const std::vector<char> stored ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
            // A byte-for-byte comparison, so a change in length also counts as stale.
            EXPECT_EQ (expected, stored) << path << " is stale; regenerate with VARNHOLDE_WRITE_FUZZ_SEEDS=1";
        }
    }
}
