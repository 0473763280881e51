// Volumes made by the volume creator, mounted for real through the core and
// used: a filesystem made on the virtual device, a file written on the
// mount point and read back after another mount.
#include <chrono>
#include <fstream>
#include <iterator>

#include "core/creator/VolumeCreator.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/Thread.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        const uint64_t HostSize = 16 << 20;
        const uint64_t HiddenSize = 4 << 20;

        std::vector<uint8_t> ReadFile (const std::string& path)
        {
            std::ifstream stream (path, std::ios::binary);
            return std::vector<uint8_t> (std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>());
        }
    }

    class CoreMountCreatedVolumeTest : public CoreMountTest
    {
    protected:
        static void SetUpTestSuite () { RandomNumberGenerator::Start(); }
        static void TearDownTestSuite () { RandomNumberGenerator::Stop(); }

        // As the user interface asks for it: a hidden volume always quick,
        // a file-hosted one never; the ext filesystem is made afterwards.
        void Create (const std::string& path, VolumeType::Enum type, uint64_t size, const std::string& password)
        {
            SharedPtr<VolumeCreationOptions> options (new VolumeCreationOptions);
            options->Path = VolumePath (StringConverter::ToWide (path));
            options->Type = type;
            options->Size = size;
            options->Password = PasswordOf (password);
            options->VolumeHeaderKdf.Reset (new Pkcs5HmacStribog);
            options->EncryptionAlgorithm.Reset (new GRASSHOPPER);
            options->Quick = type == VolumeType::Hidden;
            options->Filesystem = CreatedFilesystemType::Ext4;

            VolumeCreator creator (LinuxCore);
            creator.CreateVolume (options);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
            while (creator.GetProgressInfo().CreationInProgress)
            {
                ASSERT_LT (std::chrono::steady_clock::now(), deadline) << "the creation did not end in time";
                Thread::Sleep (5);
            }
            creator.CheckResult();
        }

        // Makes ext4 on the bare volume, writes a file on its mount point,
        // and finds it again after a second mount.
        void ExpectUsable (const std::string& path, const std::string& password, uint64_t dataSize)
        {
            SeededRandom random (0xc4ea7ed);
            SCOPED_TRACE (random.Description());

            SharedPtr<VolumeInfo> mounted = Mount (path, password, true);
            EXPECT_EQ (dataSize, mounted->Size);
            ASSERT_NO_THROW (MakeExt4 (mounted));
            Dismount (mounted);

            const std::vector<uint8_t> content = random.Bytes ((1 << 20) + 321);
            mounted = Mount (path, password);
            {
                std::ofstream stream (Narrow (mounted->MountPoint) + "/created", std::ios::binary);
                stream.write (reinterpret_cast<const char*> (content.data()), static_cast<std::streamsize> (content.size()));
                ASSERT_TRUE (stream.good());
            }
            Dismount (mounted);

            mounted = Mount (path, password);
            EXPECT_EQ (content, ReadFile (Narrow (mounted->MountPoint) + "/created"));
            Dismount (mounted);
        }
    };

    TEST_F (CoreMountCreatedVolumeTest, CreatedVolumesAreMountedAndUsed)
    {
        const std::string path = Volumes / "created.img";
        ASSERT_NO_FATAL_FAILURE (Create (path, VolumeType::Normal, HostSize, Password));
        {
            SCOPED_TRACE ("normal volume");
            ExpectUsable (path, Password, HostSize - 4 * 65536);
        }

        ASSERT_NO_FATAL_FAILURE (Create (path, VolumeType::Hidden, HiddenSize, HiddenPassword));
        {
            SCOPED_TRACE ("hidden volume");
            ExpectUsable (path, HiddenPassword, HiddenSize - 2 * 65536);
        }
    }
}
