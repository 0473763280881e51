// What a mounted volume's server keeps of the data written through it: the
// bytes reach it in libfuse's receive buffers, which stay as they are until
// the next request comes; no plaintext may wait there.
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/mount/VolumeProcesses.h"

namespace Varnholde
{
    class CoreMountServerMemoryTest : public CoreMountTest
    {
    };

    TEST_F (CoreMountServerMemoryTest, DataWrittenThroughTheVolumeStaysInTheServerOnlyEncrypted)
    {
        SeededRandom random (29);
        SCOPED_TRACE (random.Description());
        const std::string volumePath = CreateVolume ("volume.img");
        const SharedPtr<VolumeInfo> mounted = Mount (volumePath, Password, true);
        const ProcessIdentity server = Mounts.GetProcesses (volumePath).Server;
        ASSERT_TRUE (server.IsRunning());

        // Writes of several sizes, each in requests of its own, so that
        // several of the server's threads take some.
        const std::vector<uint8_t> block = random.Bytes (4096);
        const std::string blockText (block.begin(), block.end());
        uint64_t offset = 0;
        for (const size_t blocks : { 1, 16, 32, 256 })
        {
            std::vector<uint8_t> data;
            for (size_t i = 0; i < blocks; ++i)
                data.insert (data.end(), block.begin(), block.end());
            ASSERT_EQ (0, WriteDevice (Narrow (mounted->VirtualDevice), offset, data));
            offset += data.size();
        }

        EXPECT_EQ (0u, ProcessMemory::Count (server.Id, blockText));
        EXPECT_EQ (block, ReadDevice (Narrow (mounted->VirtualDevice), 0, block.size()));
        Dismount (mounted);
    }
}
