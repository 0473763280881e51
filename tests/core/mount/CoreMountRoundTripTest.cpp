// Volumes mounted for real through the core: a filesystem made on the
// virtual device of a freshly mounted volume, files written on the slot's
// mount point and read back byte for byte after the volume has been
// dismounted and mounted again; every dismount leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/SeededRandom.h"

namespace Varnholde
{
    namespace
    {
        // Name is relative to the mount point and may include a subdirectory. Content is what must
        // come back.
        struct TestFile
        {
            std::string Name;
            std::vector<uint8_t> Content;
        };

        // Empty, smaller than a block, spanning many blocks, and in a subdirectory.
        std::vector<TestFile> MakeFiles (SeededRandom& random)
        {
            // The sizes are 0, 1000, (3 << 20) + 123 = 3145851 and 70000 bytes. The large size is
            // not a multiple of 4096, and the last file sits under "directory".
            return {
                { "empty", {} },
                { "small", random.Bytes (1000) },
                { "large", random.Bytes ((3 << 20) + 123) },
                { "directory/nested", random.Bytes (70000) },
            };
        }

        void WriteFiles (const std::string& directory, const std::vector<TestFile>& files)
        {
            for (const TestFile& file : files)
            {
                const std::filesystem::path path = directory + "/" + file.Name;
                // Creates "directory" for the nested file. For top-level files the parent already
                // exists.
                std::filesystem::create_directories (path.parent_path());
                std::ofstream stream (path, std::ios::binary);
                stream.write (reinterpret_cast<const char*> (file.Content.data()), static_cast<std::streamsize> (file.Content.size()));
                // Checked while the stream is still open. It is closed at the end of each
                // iteration.
                ASSERT_TRUE (stream.good()) << path;
            }
        }

        // Reads the whole file in binary mode into a byte vector, for exact comparison.
        std::vector<uint8_t> ReadFile (const std::string& path)
        {
            std::ifstream stream (path, std::ios::binary);
            return std::vector<uint8_t> (std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>());
        }

        // Name names the test instance, Algorithm goes into the volume spec, and Hidden picks the
        // hidden volume and its password.
        struct RoundTrip
        {
            const char* Name;
            SharedPtr<EncryptionAlgorithm> Algorithm;
            bool Hidden;
        };

        // Gives each instance its row's name as a suffix, for example "HiddenGost".
        std::string RoundTripName (const ::testing::TestParamInfo<RoundTrip>& info)
        {
            return info.param.Name;
        }

        // Test names stay the same from one build to the next.
        void PrintTo (const RoundTrip& row, std::ostream* stream)
        {
            *stream << row.Name;
        }
    }

    class CoreMountRoundTripTest : public CoreMountTest, public ::testing::WithParamInterface<RoundTrip>
    {
    };

    TEST_P (CoreMountRoundTripTest, FilesWrittenOnTheMountedVolumeAreReadBackAfterAnotherMount)
    {
        const RoundTrip& row = GetParam();
        // The fixed seed 13 makes the file contents the same on every run. The trace prints the
        // seed's description when a check fails.
        SeededRandom random (13);
        SCOPED_TRACE (random.Description());

        TestVolumeSpec volumeSpec = NormalVolume (32 << 20);
        volumeSpec.Algorithm = row.Algorithm;
        if (row.Hidden)
        {
            // A 16 MiB hidden volume inside the 32 MiB outer one.
            volumeSpec.HiddenSize = 16 << 20;
            volumeSpec.HiddenPassword = HiddenPassword;
        }
        const std::string volumePath = CreateVolume ("volume.img", volumeSpec);
        // Hidden rows mount the hidden volume by giving only its password.
        const std::string& password = row.Hidden ? HiddenPassword : Password;

        // No filesystem yet: the bare virtual device, and a filesystem made on it.
        SharedPtr<VolumeInfo> mounted = Mount (volumePath, password, true);
        EXPECT_EQ (volumePath, Narrow (mounted->Path));
        EXPECT_EQ (row.Hidden ? VolumeType::Hidden : VolumeType::Normal, mounted->Type);
        EXPECT_EQ (row.Algorithm->GetName(), mounted->EncryptionAlgorithmName);
        // Normal case: 33554432 − 4 × 65536 = 33554432 − 262144 = 33292288 bytes. The hidden size
        // comes from GetHiddenVolumeDataSize.
        EXPECT_EQ (row.Hidden ? GetHiddenVolumeDataSize (volumeSpec) : volumeSpec.Size - 4 * 65536, mounted->Size);
        EXPECT_EQ (VolumeProtection::None, mounted->Protection);
        // An empty mount point is expected for this bare-device mount.
        EXPECT_EQ (L"", std::wstring (mounted->MountPoint));
        // The virtual device here is the loop device itself, under /dev/loop.
        EXPECT_EQ (Narrow (mounted->LoopDevice), Narrow (mounted->VirtualDevice));
        EXPECT_EQ (0u, Narrow (mounted->LoopDevice).find ("/dev/loop"));
        EXPECT_TRUE (IsOwnAuxMountPoint (Narrow (mounted->AuxMountPoint))) << Narrow (mounted->AuxMountPoint);
        // ASSERT stops the test when mkfs fails, since every later step needs the filesystem.
        ASSERT_NO_THROW (MakeExt4 (mounted));
        Dismount (mounted);

        // The slot's mount point, created for the mount and removed after it.
        MountOptions options = Options (volumePath, password);
        options.FilesystemType = L"ext4";
        mounted = Mounts.Mount (options);
        const std::string mountPoint = Narrow (mounted->MountPoint);
        // The mount point is the prefix followed by the slot number, so slot 3 ends in "3".
        EXPECT_EQ (Mounts.GetMountPrefix() + std::to_string (mounted->SlotNumber), mountPoint);
        // The mount writes its chosen mount point back into options and clears Password.
        EXPECT_EQ (mountPoint, Narrow (*options.MountPoint));
        EXPECT_FALSE (options.Password) << "the password is let go once the volume is open";
        const std::vector<TestFile> files = MakeFiles (random);
        WriteFiles (mountPoint, files);
        Dismount (mounted);
        // Dismounting removes the mount point directory it created.
        EXPECT_FALSE (std::filesystem::exists (mountPoint));

        // The third mount uses default options. Each file must read back exactly as it was
        // written.
        mounted = Mount (volumePath, password);
        for (const TestFile& file : files)
            EXPECT_EQ (file.Content, ReadFile (Narrow (mounted->MountPoint) + "/" + file.Name)) << file.Name;
        Dismount (mounted);
    }

    // The name prefix is empty. There are four rows, one for each algorithm, on an outer and on a
    // hidden volume.
    INSTANTIATE_TEST_SUITE_P (, CoreMountRoundTripTest, ::testing::Values (
        RoundTrip { "Gost", SharedPtr<EncryptionAlgorithm> (new GOST), false },
        RoundTrip { "Grasshopper", SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER), false },
        RoundTrip { "HiddenGost", SharedPtr<EncryptionAlgorithm> (new GOST), true },
        RoundTrip { "HiddenGrasshopper", SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER), true }), RoundTripName);
}
