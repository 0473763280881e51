// A mounted volume under load: fio writes with several jobs at once,
// sequentially and at random, past the page cache, reads everything back
// and verifies it, and verifies it once more after the volume has been
// mounted again; the volume's own counters show what fio moved. The loop
// device reaches the served image past its page cache.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <list>
#include <stdexcept>

#include "tests/core/mount/CoreMountFixture.h"

namespace Varnholde
{
    namespace
    {
        // A number that follows a key in fio's JSON report, searched from the
        // given key on (the report of a group has one "read" and one "write" part).
        uint64_t ReportNumber (const std::string& report, const std::string& part, const std::string& key)
        {
            const size_t partStart = report.find ("\"" + part + "\"");
            const size_t keyStart = report.find ("\"" + key + "\"", partStart == std::string::npos ? 0 : partStart);
            const size_t colon = report.find (':', keyStart);
            if (partStart == std::string::npos || keyStart == std::string::npos || colon == std::string::npos)
                throw std::runtime_error ("no " + part + " " + key + " in the fio report");
            return std::stoull (report.substr (colon + 1));
        }

        std::string ReadLine (const std::string& path)
        {
            std::string line;
            std::getline (std::ifstream (path), line);
            return line;
        }

        struct FioJob
        {
            const char* Name;
            const char* Pattern;
            const char* BlockSize;
            const char* SizePerJob;
        };

        const FioJob Jobs[] = {
            { "sequential", "write", "64k", "8M" },
            { "random", "randwrite", "4k", "2M" },
        };

        struct FioResult
        {
            uint64_t Read = 0;
            uint64_t Written = 0;
        };

        // Four jobs at once on files of their own in the directory, past the
        // page cache. A writing run reads everything back and verifies it; a
        // verifying run only reads what an earlier writing run left, and
        // verifies that.
        FioResult RunFio (const std::string& directory, bool verifyOnly)
        {
            FioResult total;
            for (const FioJob& job : Jobs)
            {
                SCOPED_TRACE (job.Name);
                std::list<std::string> arguments { std::string ("--name=") + job.Name, "--directory=" + directory,
                    std::string ("--rw=") + job.Pattern, std::string ("--bs=") + job.BlockSize, std::string ("--size=") + job.SizePerJob,
                    "--numjobs=4", "--ioengine=psync", "--direct=1", "--verify=crc32c", "--do_verify=1", "--verify_fatal=1",
                    "--verify_state_save=0", "--group_reporting", "--output-format=json" };
                if (verifyOnly)
                    arguments.push_back ("--verify_only");

                // A verification error ends fio with a failure status.
                const std::string report = Process::Execute ("fio", arguments);
                EXPECT_EQ (0u, ReportNumber (report, "jobname", "error"));
                const uint64_t read = ReportNumber (report, "read", "io_bytes");
                total.Read += read;
                if (!verifyOnly)
                {
                    const uint64_t written = ReportNumber (report, "write", "io_bytes");
                    EXPECT_EQ (written, read) << "every byte written is read back for verification";
                    total.Written += written;
                }
            }
            return total;
        }
    }

    TEST_F (CoreMountTest, FioVerifiesEverythingItWritesAndTheVolumeCountsIt)
    {
        const std::string volumePath = CreateExt4Volume ("volume.img", NormalVolume (96 << 20));
        SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password);
        const uint64_t writtenBefore = Listed (volumePath)->TotalDataWritten;

        const FioResult writing = RunFio (Narrow (mounted->MountPoint), false);
        EXPECT_EQ (4u * ((8u << 20) + (2u << 20)), writing.Written);

        // The record read last, once the filesystem is gone, counts all it wrote.
        const uint64_t written = Dismount (mounted, true)->TotalDataWritten - writtenBefore;
        EXPECT_GE (written, writing.Written);
        EXPECT_LE (written, writing.Written + writing.Written / 4) << "beyond fio's data, only the filesystem's bookkeeping";

        // A fresh mount has nothing cached: what fio verifies comes from the volume.
        mounted = Mount (volumePath, Password);
        const FioResult verifying = RunFio (Narrow (mounted->MountPoint), true);
        EXPECT_EQ (writing.Written, verifying.Read);
        EXPECT_GE (Listed (volumePath)->TotalDataRead, verifying.Read);
        Dismount (mounted);
    }

    // Direct I/O lets the loop device keep many requests in flight on the
    // image, which the server serves side by side; what reads the image
    // through the page cache is read ahead by a megabyte.
    TEST_F (CoreMountTest, TheLoopDeviceReachesTheServedImagePastItsPageCache)
    {
        const SharedPtr<VolumeInfo> mounted = Mount (CreateVolume ("volume.img"), Password, true);

        const std::string loopDevice = Narrow (mounted->LoopDevice);
        ASSERT_EQ (0u, loopDevice.rfind ("/dev/", 0)) << loopDevice;
        EXPECT_EQ ("1", ReadLine ("/sys/block/" + loopDevice.substr (5) + "/loop/dio"));

        struct stat auxMount = {};
        ASSERT_EQ (0, stat (Narrow (mounted->AuxMountPoint).c_str(), &auxMount));
        EXPECT_EQ ("1024", ReadLine ("/sys/class/bdi/" + std::to_string (major (auxMount.st_dev)) + ":" + std::to_string (minor (auxMount.st_dev)) + "/read_ahead_kb"));

        Dismount (mounted);
    }
}
