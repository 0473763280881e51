/*
 * Formats sparse FAT image files with FatFormatter and has external tools judge them: fsck.fat,
 * minfo, mdir and mcopy. Sweep adds four random sizes to a fixed list and calls CheckWithTools for
 * each size. CheckWithTools formats an image, expects a clean fsck.fat summary, checks the type
 * and cluster size that minfo reports and the free bytes that mdir reports, copies a random file
 * in and out, then checks again with one file counted. RunTool sends each tool's standard output
 * and standard error into one file that every call truncates and reuses. SetUpTestSuite must start
 * the random number generator and set the environment before any test runs.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/creator/FatFormatter.h"
#include "core/system/RandomNumberGenerator.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"

// Passed to posix_spawnp so that each tool inherits MTOOLS_SKIP_CHECK and the widened PATH set in
// SetUpTestSuite.
extern char** environ;

namespace Varnholde
{
    namespace
    {
        const uint64 KiB = 1024;
        const uint64 MiB = 1024 * KiB;
        const uint64 GiB = 1024 * MiB;

        // ExitCode is -1 when the tool could not be started or did not exit normally, for example
        // when a signal killed it.
        struct ToolResult
        {
            int ExitCode;
            std::string Output;     // standard output and standard error together
        };

        // Binary mode keeps every byte as written, so the copied file can be compared byte for
        // byte with the original; a file that cannot be opened yields an empty string.
        std::string ReadWholeFile (const std::string& path)
        {
            std::ifstream file (path, std::ios::binary);
            return std::string (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        }

        // Runs a tool with a fixed argument vector. Warnings count, so what
        // it writes to standard error is kept with its output.
        ToolResult RunTool (const std::vector<std::string>& arguments, const std::string& outputPath)
        {
            // The actions run in order in the child: standard input comes from /dev/null,
            // descriptor 1 is opened on the output file, and only after that is descriptor 2 made
            // a copy of 1. With the dup2 first, standard error would stay where it was.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen (&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);

            // The pointers point into the caller's strings, so arguments must outlive the spawn;
            // the const_cast is needed only because the spawn interface takes non-const char
            // pointers.
            std::vector<char*> argv;
            for (const std::string& argument : arguments)
                argv.push_back (const_cast<char*> (argument.c_str()));
            argv.push_back (nullptr);

            pid_t pid;
            // posix_spawnp searches PATH for argv[0] and returns an error number rather than
            // setting errno; the actions are no longer needed once it returns, whether or not it
            // succeeded.
            const int spawnError = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy (&actions);
            if (spawnError != 0)
                return ToolResult { -1, "cannot start " + arguments[0] };

            int status;
            // Retries when a signal interrupts the wait, so the status belongs to the finished
            // child.
            while (waitpid (pid, &status, 0) == -1 && errno == EINTR)
                ;
            // Read only after the child has exited, so the file holds everything the tool wrote.
            return ToolResult { WIFEXITED (status) ? WEXITSTATUS (status) : -1, ReadWholeFile (outputPath) };
        }

        // Writes each sector where it belongs in a sparse image file.
        class ImageWriter : public FatFormatter::WriteSectorCallback
        {
        public:
            // O_TRUNC followed by ftruncate gives a file of exactly the device size that reads as
            // zeros wherever no sector is written.
            ImageWriter (const std::string& path, uint64 size) : Descriptor (open (path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), Written (0)
            {
                if (Descriptor == -1 || ftruncate (Descriptor, static_cast<off_t> (size)) != 0)
                    throw std::runtime_error ("cannot create " + path);
            }
            // The writer lives in its own scope in CheckWithTools, so the image is closed before
            // any tool reads it.
            ~ImageWriter () override { close (Descriptor); }

            bool operator() (const BufferPtr& sector) override
            {
                // Sectors are placed by the count written so far; every sector must be the same
                // size. The third 512-byte sector lands at offset 1024. A short or failed write
                // throws instead of returning false.
                if (pwrite (Descriptor, sector.GetData(), sector.Size(), static_cast<off_t> (Written * sector.Size())) != static_cast<ssize_t> (sector.Size()))
                    throw std::runtime_error ("short write");
                ++Written;
                return true;
            }

        private:
            int Descriptor;
            uint64 Written;
        };

        // Splits on newlines; a final newline adds no empty last line.
        std::vector<std::string> Lines (const std::string& text)
        {
            std::vector<std::string> lines;
            std::istringstream stream (text);
            for (std::string line; std::getline (stream, line); )
                lines.push_back (line);
            return lines;
        }

        // Joins every digit in the text, separators or not: "1 234 567 bytes free" gives 1234567.
        // Text with no digits gives 0.
        uint64 DigitsOf (const std::string& text)
        {
            std::string digits;
            for (char c : text)
            {
                if (c >= '0' && c <= '9')
                    digits += c;
            }
            return digits.empty() ? 0 : std::stoull (digits);
        }

        // Why is shown in the failure trace and may be empty.
        struct SweepSize
        {
            uint64 DeviceSize;
            const char* Why;
        };

        class FatToolTest : public ::testing::Test
        {
        protected:
            // Runs once, before the first test of the suite; the generator stays started until
            // TearDownTestSuite.
            static void SetUpTestSuite ()
            {
                RandomNumberGenerator::Start();
                // The formatter writes one head and one sector per track, which
                // mtools would otherwise hold against a plain image file.
                setenv ("MTOOLS_SKIP_CHECK", "1", 1);
                // fsck.fat lives in /usr/sbin, which not every user's PATH holds.
                const char* path = getenv ("PATH");
                // The system directories come first, and any existing PATH follows them:
                // "/opt/bin" becomes "/usr/sbin:/sbin:/usr/bin:/bin:/opt/bin". An unset PATH gains
                // no trailing colon.
                setenv ("PATH", (std::string ("/usr/sbin:/sbin:/usr/bin:/bin") + (path ? ":" + std::string (path) : "")).c_str(), 1);
            }
            static void TearDownTestSuite () { RandomNumberGenerator::Stop(); }

            // Formats an image of the size and has the tools judge it:
            // fsck.fat finds nothing to say, mtools reads the geometry the
            // formatter computed, and a file copied in comes back unchanged.
            void CheckWithTools (uint64 deviceSize, uint32 sectorSize, SeededRandom& random)
            {
                SCOPED_TRACE (testing::Message() << deviceSize << " bytes of " << sectorSize << "-byte sectors");
                // Called with the same arguments as Format below, so p describes the image that is
                // written.
                const FatFormatter::Parameters p = FatFormatter::ComputeParameters (deviceSize, 0, sectorSize);
                const std::string image = Directory / "fat.img";
                const std::string output = Directory / "tool-output";
                {
                    ImageWriter writer (image, deviceSize);
                    FatFormatter::Format (writer, deviceSize, 0, sectorSize);
                }

                // For example, 8 sectors of 512 bytes give 4096-byte clusters.
                const uint64 clusterBytes = uint64 (p.SectorsPerCluster) * sectorSize;
                // Only FAT32 keeps its root directory in a data cluster, so only there does one
                // cluster count as used from the start.
                const uint64 rootClusters = p.FatType == 32 ? 1 : 0;
                const std::string type = p.FatType == 12 ? "FAT12" : p.FatType == 16 ? "FAT16" : "FAT32";
                // A fresh volume must report no files and only the root's clusters used.
                ExpectCleanCheck (image, output, 0, rootClusters, p.ClusterCount);

                ToolResult info = RunTool ({ "minfo", "-i", image, "::" }, output);
                ASSERT_EQ (0, info.ExitCode) << info.Output;
                // minfo pads the type to eight characters, so "FAT12" is followed by three spaces.
                EXPECT_NE (std::string::npos, info.Output.find ("disk type=\"" + type + "   \"")) << info.Output;
                EXPECT_NE (std::string::npos, info.Output.find ("cluster size: " + std::to_string (p.SectorsPerCluster) + " sectors")) << info.Output;

                ToolResult listing = RunTool ({ "mdir", "-i", image, "::" }, output);
                ASSERT_EQ (0, listing.ExitCode) << listing.Output;
                // The free space must be exactly the clusters left after the root. FreeBytes
                // returns all ones when no line matches, which fails this check.
                EXPECT_EQ ((p.ClusterCount - rootClusters) * clusterBytes, FreeBytes (listing.Output)) << listing.Output;

                // Half the free space at most, ending inside a cluster.
                const uint64 freeBytes = (p.ClusterCount - rootClusters) * clusterBytes;
                // For example, 1,000,000 free bytes give min(500000, 307200) - 7 = 307193 bytes,
                // which fills 75 clusters of 4096 bytes and ends 7 bytes into the last one.
                const size_t fileSize = static_cast<size_t> (std::min<uint64> (freeBytes / 2, 300 * KiB) - 7);
                const std::vector<uint8_t> content = random.Bytes (fileSize);
                const std::string original = Directory / "original.bin";
                const std::string copy = Directory / "copy.bin";
                // The temporary stream is flushed and closed at the end of the statement, before
                // mcopy reads the file.
                std::ofstream (original, std::ios::binary).write (reinterpret_cast<const char*> (content.data()), content.size());

                ToolResult in = RunTool ({ "mcopy", "-i", image, "--", original, "::/DATA.BIN" }, output);
                ASSERT_EQ (0, in.ExitCode) << in.Output;
                // Removing the earlier copy means a file left over from a previous size can never
                // pass the comparison.
                std::remove (copy.c_str());
                ToolResult out = RunTool ({ "mcopy", "-n", "-i", image, "--", "::/DATA.BIN", copy }, output);
                ASSERT_EQ (0, out.ExitCode) << out.Output;
                // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print hundreds of
                // kilobytes.
                EXPECT_TRUE (ReadWholeFile (copy) == ReadWholeFile (original)) << "the file came back changed";

                // One file now uses its clusters rounded up: 307193 bytes in 4096-byte clusters
                // add 75 to the root's.
                ExpectCleanCheck (image, output, 1, rootClusters + (fileSize + clusterBytes - 1) / clusterBytes, p.ClusterCount);
            }

            void ExpectCleanCheck (const std::string& image, const std::string& output, int files, uint64 usedClusters, uint64 clusters)
            {
                // -n makes fsck.fat only report and never repair the image. EXPECT rather than
                // ASSERT, so the summary is still checked.
                ToolResult check = RunTool ({ "fsck.fat", "-n", image }, output);
                EXPECT_EQ (0, check.ExitCode) << check.Output;

                const std::vector<std::string> lines = Lines (check.Output);
                const std::string summary = image + ": " + std::to_string (files) + " files, " + std::to_string (usedClusters) + "/"
                    + std::to_string (clusters) + " clusters";
                // Any warning adds a line and fails the check. The first nine characters must be
                // "fsck.fat " and the second line must be exactly the summary.
                EXPECT_TRUE (lines.size() == 2 && lines[0].compare (0, 9, "fsck.fat ") == 0 && lines[1] == summary)
                    << check.Output << "expected only the version and: " << summary;
            }

            // Takes the first line that mentions "bytes free".
            static uint64 FreeBytes (const std::string& listing)
            {
                for (const std::string& line : Lines (listing))
                {
                    if (line.find ("bytes free") != std::string::npos)
                        return DigitsOf (line);
                }
                return ~0ull;
            }

            // The sizes given and a few more anywhere in the range.
            void Sweep (uint32 sectorSize, const std::vector<SweepSize>& sizes, uint64 seed)
            {
                // Its description is added to every failure's trace, so a failing run can be
                // repeated.
                SeededRandom random (seed);
                SCOPED_TRACE (random.Description());

                std::vector<SweepSize> all = sizes;
                // The random sizes are drawn before any check, so they depend on the seed alone
                // and not on the file contents drawn later from the same generator.
                for (int i = 0; i < 4; ++i)
                    all.push_back (SweepSize { random.Between (36864, 2 * GiB), "random" });

                for (const SweepSize& size : all)
                {
                    SCOPED_TRACE (size.Why);
                    CheckWithTools (size.DeviceSize, sectorSize, random);
                    // An ASSERT inside CheckWithTools returns only from that helper, so the sweep
                    // stops here instead of going on to the remaining sizes.
                    if (HasFatalFailure())
                        return;
                }
            }

            // Every image, output and copied file of a test lives here, and each size overwrites
            // the files of the size before it.
            TemporaryDirectory Directory;
        };

    }

    // Each threshold from both sides: the last and first sizes of each
    // type, and both ends of the stretches where the FATs take enough
    // clusters to cross a threshold (where the smaller type's reserved area
    // is grown), plus each change of cluster size.
    TEST_F (FatToolTest, SweepOf512ByteSectors)
    {
        // Each entry is a device size in bytes, with its reason shown in the trace; the seed fixes
        // the four random sizes and the file contents.
        Sweep (512, {
            { 36864, "smallest area a volume gets" },
            { 37 * 512, "metadata and one cluster" },
            { 1 * MiB, "last size of one-sector clusters" },
            { 1 * MiB + 512, "two-sector clusters" },
            { 2 * MiB, "FAT12" },
            { 4200448 - 512, "last FAT12 by the first estimate" },
            { 4200448, "first FAT16 by the first estimate, FAT12 by its clusters" },
            { 4213760, "FAT12 with a grown reserved area" },
            { 4217856, "4085 clusters as FAT16: FAT12 with a grown reserved area" },
            { 4228608, "last FAT12 by its clusters" },
            { 4228608 + 512, "first FAT16" },
            { 10 * MiB + 123, "size no multiple of the sector" },
            { 32 * MiB, "FAT16 past 16-bit sector counts" },
            { 67115008 - 512, "last FAT16 by the first estimate" },
            { 67115008, "first FAT32 by the first estimate, FAT16 by its clusters" },
            { 67400000, "FAT16 with a grown reserved area" },
            { 67641856, "last FAT16 by its clusters" },
            { 67641856 + 512, "first FAT32" },
            { 100 * MiB, "FAT32 aligned already" },
            { 256 * MiB - 512, "last two-sector clusters" },
            { 256 * MiB, "four-sector clusters" },
            { 268456960, "clusters beside the FAT fewer than the estimate less the FAT" },
            { 512 * MiB - 512, "last four-sector clusters" },
            { 512 * MiB, "eight-sector clusters" },
            { 523 * MiB, "reserved area grown to align" },
            { 2 * GiB - 512, "" },
            { 2 * GiB, "" },
        }, 0x5eed0512);
    }

    // The same thresholds, crossed at the sizes that 4096-byte sectors give.
    TEST_F (FatToolTest, SweepOf4096ByteSectors)
    {
        Sweep (4096, {
            { 36864, "smallest area a volume gets: one cluster" },
            { 1 * MiB, "" },
            { 2 * MiB, "" },
            { 16756736 - 4096, "last FAT12 by the first estimate" },
            { 16756736, "first FAT16 by the first estimate, FAT12 by its clusters" },
            { 16773120, "4085 clusters as FAT16: FAT12 with a grown reserved area" },
            { 16822272, "last FAT12 by its clusters" },
            { 16822272 + 4096, "first FAT16" },
            { 64 * MiB + 4095, "size no multiple of the sector" },
            { 268414976 - 4096, "last FAT16 by the first estimate" },
            { 268414976, "first FAT32 by the first estimate, FAT16 by its clusters" },
            { 269045760, "FAT16 with a grown reserved area" },
            { 269049856, "last FAT16 by its clusters" },
            { 269049856 + 4096, "first FAT32" },
            { 300 * MiB, "FAT32" },
            { 512 * MiB, "" },
            { 2 * GiB, "" },
        }, 0x5eed4096);
    }
}
