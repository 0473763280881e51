/*
 * Checks that one volume stays consistent when many threads read and write it at once. The fixture
 * builds an 8 MiB host with an outer header at host offset 0 and a hidden header at host offset
 * 65536, then starts the encryption thread pool and stops it on teardown. Each test draws one seed
 * per thread from the fixture's seeded random before any thread starts, so a run can be repeated
 * from the traced seed. Each thread keeps its tallies in its own vector slot, and the test sums
 * them only after RunThreads returns, then compares the sums with the volume's own counters.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/RunThreads.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "tests/volume/pool/ProcessorCount.h"
#include "volume/EncryptionThreadPool.h"
#include "volume/Volume.h"
#include "volume/VolumeExceptions.h"

// One volume read and written by many threads at once, as the FUSE server
// does: every byte counted, the top write offset the largest end of all,
// and protection triggered once for all.
namespace Varnholde
{
    namespace
    {
        const int ThreadCount = 8;
        const int OperationsPerThread = 60;
        const uint64_t HostSize = 8 << 20;
        const uint64_t DataStart = 131072;
        // 8388608 - 262144 = 8126464 bytes of outer data from offset 131072, which leaves 131072
        // bytes after it, ending at 8257536.
        const uint64_t DataSize = HostSize - 262144;
        // Host offsets: the hidden area spans 4194304 to 5242880, inside the outer data area.
        const uint64_t HiddenStart = 4 << 20;
        const uint64_t HiddenSize = 1 << 20;

        class VolumeConcurrencyTest : public ::testing::Test
        {
        protected:
            // Directory is declared before HostPath, so it exists by the time HostPath is built
            // from it.
            VolumeConcurrencyTest () : HostPath (Directory / "host"), Random (0x434f4e43)
            {
                VolumeHost host (HostPath, HostSize);
                HeaderFields outer;
                outer.DataKey = Random.Bytes (64);
                outer.EncryptedAreaStart = DataStart;
                outer.VolumeDataSize = outer.EncryptedAreaLength = DataSize;
                host.WriteHeader (0, outer, 65536, "outer", Pkcs5HmacStribog(), GRASSHOPPER(), Random.Bytes (64));

                HeaderFields hidden;
                hidden.DataKey = Random.Bytes (64);
                hidden.EncryptedAreaStart = HiddenStart;
                // Only the hidden header sets HiddenVolumeDataSize, marking this header as the
                // hidden one.
                hidden.VolumeDataSize = hidden.EncryptedAreaLength = hidden.HiddenVolumeDataSize = HiddenSize;
                host.WriteHeader (65536, hidden, 65536, "hidden", Pkcs5HmacStribog(), GRASSHOPPER(), Random.Bytes (64));

                // The reported count lasts only for this scope, so Start has to be called while it
                // is alive.
                ReportedProcessorCount processors (4);
                EncryptionThreadPool::Start();
            }

            ~VolumeConcurrencyTest () override
            {
                EncryptionThreadPool::Stop();
            }

            void Open (Volume& volume, VolumeProtection::Enum protection)
            {
                // The hidden password is passed only under HiddenVolumeReadOnly; every other
                // protection gets a null pointer.
                volume.Open (VolumePath (FilesystemPath (HostPath)), false, PasswordOf ("outer"), SharedPtr<KeyfileList>(), protection,
                    protection == VolumeProtection::HiddenVolumeReadOnly ? PasswordOf ("hidden") : SharedPtr<VolumePassword>());
            }

            // Declaration order matters: HostPath's initializer reads Directory.
            TemporaryDirectory Directory;
            const std::string HostPath;
            SeededRandom Random;
        };
    }

    // Each thread keeps to a stripe of its own, writes, reads back what it
    // wrote, and counts; the volume's counters must add up to the sum.
    TEST_F (VolumeConcurrencyTest, CountersLoseNoUpdate)
    {
        SCOPED_TRACE (Random.Description());
        Volume volume;
        Open (volume, VolumeProtection::None);

        // Masking rounds down to a multiple of 512. Here 8126464 / 8 = 1015808, which is already
        // 1984 sectors, so it stays unchanged.
        const uint64_t stripeSize = (DataSize / ThreadCount) & ~uint64_t (511);
        std::vector<uint64_t> seeds;
        for (int i = 0; i < ThreadCount; ++i)
            seeds.push_back (Random.Between (0, ~uint64_t (0)));

        // One slot per thread, so plain counters need no atomics; they are read only after every
        // thread is done.
        std::vector<uint64_t> bytesRead (ThreadCount), bytesWritten (ThreadCount), topWrite (ThreadCount);
        std::atomic<int> mismatches (0);
        RunThreads (ThreadCount, [&] (int t) {
            SeededRandom random (seeds[t]);
            const uint64_t stripe = t * stripeSize;
            for (int i = 0; i < OperationsPerThread; ++i)
            {
                const size_t length = 512 * static_cast<size_t> (random.Between (1, 32));
                // The start sector is chosen so that the write ends inside the stripe. For a
                // 16384-byte length the highest k is (1015808 - 16384) / 512 = 1952, which ends
                // exactly at stripe + 1015808. Stripes never overlap, so each read-back sees only
                // this thread's data.
                const uint64_t offset = stripe + 512 * random.Between (0, (stripeSize - length) / 512);

                std::vector<uint8_t> data = random.Bytes (length);
                volume.WriteSectors (ConstBufferPtr (data.data(), data.size()), offset);
                bytesWritten[t] += length;
                topWrite[t] = std::max (topWrite[t], offset + length);

                std::vector<uint8_t> read (length);
                volume.ReadSectors (BufferPtr (read.data(), read.size()), offset);
                bytesRead[t] += length;
                if (read != data)
                    ++mismatches;
            }
        });

        EXPECT_EQ (0, mismatches.load());
        uint64_t totalRead = 0, totalWritten = 0, top = 0;
        for (int t = 0; t < ThreadCount; ++t)
        {
            totalRead += bytesRead[t];
            totalWritten += bytesWritten[t];
            top = std::max (top, topWrite[t]);
        }
        EXPECT_EQ (totalRead, volume.GetTotalDataRead());
        EXPECT_EQ (totalWritten, volume.GetTotalDataWritten());
        EXPECT_EQ (top, volume.GetTopWriteOffset());
    }

    // Threads write around and into the hidden volume at once: whatever
    // order they run in, the refused writes count nothing, the flag ends up
    // set, and from then on nothing is written.
    TEST_F (VolumeConcurrencyTest, ProtectionTriggersOnceForAll)
    {
        SCOPED_TRACE (Random.Description());
        Volume volume;
        Open (volume, VolumeProtection::HiddenVolumeReadOnly);

        // The hidden area's start measured from the outer data start: 4194304 - 131072 = 4063232.
        const uint64_t protectedStart = HiddenStart - DataStart;
        std::vector<uint64_t> seeds;
        for (int i = 0; i < ThreadCount; ++i)
            seeds.push_back (Random.Between (0, ~uint64_t (0)));

        std::vector<uint64_t> bytesWritten (ThreadCount), topWrite (ThreadCount);
        std::atomic<int> unexpected (0);
        RunThreads (ThreadCount, [&] (int t) {
            SeededRandom random (seeds[t]);
            for (int i = 0; i < OperationsPerThread; ++i)
            {
                // Mostly below the hidden volume; now and then into it.
                const bool intoHidden = t % 2 == 1 && i == OperationsPerThread / 2;
                // Ordinary writes stay below the hidden area. The largest is 512 * (7936 - 16) =
                // 4055040, and 4055040 + 4096 = 4059136 < 4063232. Hidden writes land from
                // protectedStart up to 64 sectors past it. Only odd threads make one, at the
                // midpoint, so four such writes are tried in all.
                const uint64_t offset = intoHidden ? protectedStart + 512 * random.Between (0, 64) : 512 * random.Between (0, protectedStart / 512 - 16);
                const std::vector<uint8_t> data = random.Bytes (4096);
                try
                {
                    volume.WriteSectors (ConstBufferPtr (data.data(), data.size()), offset);
                    bytesWritten[t] += data.size();
                    topWrite[t] = std::max (topWrite[t], offset + data.size());
                    // A write into the hidden area that goes through is a failure. Ordinary writes
                    // refused after the trigger fall to the catch and add nothing to the tallies.
                    if (intoHidden)
                        ++unexpected;
                }
                catch (const VolumeProtected&)
                {
                }

                std::vector<uint8_t> read (4096);
                // The read runs whether or not the write was refused, which is why the expected
                // total read is ThreadCount * OperationsPerThread * 4096.
                volume.ReadSectors (BufferPtr (read.data(), read.size()), offset);
            }
        });

        EXPECT_EQ (0, unexpected.load());
        EXPECT_TRUE (volume.IsHiddenVolumeProtectionTriggered());
        uint64_t totalWritten = 0, top = 0;
        for (int t = 0; t < ThreadCount; ++t)
        {
            totalWritten += bytesWritten[t];
            top = std::max (top, topWrite[t]);
        }
        EXPECT_EQ (totalWritten, volume.GetTotalDataWritten());
        EXPECT_EQ (top, volume.GetTopWriteOffset());
        EXPECT_EQ (uint64_t (ThreadCount * OperationsPerThread * 4096), volume.GetTotalDataRead());

        const std::vector<uint8_t> data (512);
        // Once protection has triggered, even a write at offset 0, far from the hidden area, must
        // be refused.
        EXPECT_THROW (volume.WriteSectors (ConstBufferPtr (data.data(), data.size()), 0), VolumeProtected);
    }
}
