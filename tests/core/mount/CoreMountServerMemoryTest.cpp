// What a mounted volume's server keeps in its memory. The bytes written
// through it reach it in libfuse's receive buffers, which stay as they are
// until the next request comes: no plaintext may wait there. Of the keys it
// keeps the master key, which it serves the volume with, and nothing that
// opens the header.
#include "platform/File.h"
#include "tests/core/mount/CoreMountFixture.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/mount/VolumeProcesses.h"

namespace Varnholde
{
    class CoreMountServerMemoryTest : public CoreMountTest
    {
    protected:
        struct VolumeKeys
        {
            std::string MasterKey;
            std::string HeaderKey;
        };

        // Made from the host after the mount, so that the server, forked
        // from this process, cannot have them from here.
        static VolumeKeys ReadKeys (const std::string& volumePath, VolumeLayout& layout, const std::string& password)
        {
            File host;
            host.Open (volumePath, File::FileOpenMode::ExistingReadOnly);
            SecureBuffer headerBytes (layout.GetHeaderSize());
            host.ReadAt (headerBytes, static_cast<uint64> (layout.GetHeaderOffset()));

            const SharedPtr<VolumeHeader> header = layout.GetHeader();
            const SharedPtr<VolumePassword> passwordBytes = PasswordOf (password);
            if (!header->Decrypt (headerBytes, *passwordBytes, layout.GetSupportedKeyDerivationFunctions(), layout.GetSupportedEncryptionAlgorithms(),
                layout.GetSupportedEncryptionModes()))
                throw std::runtime_error ("the header does not open with the password");

            SecureBuffer headerKey (VolumeHeader::GetLargestSerializedKeySize());
            header->GetPkcs5Kdf()->DeriveKey (headerKey, *passwordBytes, headerBytes.GetRange (0, VolumeHeader::SaltSize));

            const ConstBufferPtr masterKey = header->GetDataAreaKey();
            return { std::string (reinterpret_cast<const char*> (masterKey.GetData()), 64),
                std::string (reinterpret_cast<const char*> (headerKey.GetData()), headerKey.Size()) };
        }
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

    // The header key of a volume found in a layout of its own (the hidden
    // one here) was left in that layout's ciphers, which the volume keeps.
    TEST_F (CoreMountServerMemoryTest, TheServerHoldsTheMasterKeyButNoHeaderKey)
    {
        TestVolumeSpec volumeSpec = NormalVolume (32 << 20);
        volumeSpec.HiddenSize = 8 << 20;
        volumeSpec.HiddenPassword = HiddenPassword;
        const std::string volumePath = CreateVolume ("volume.img", volumeSpec);

        VolumeLayoutV2Normal normal;
        VolumeLayoutV2Hidden hidden;
        const struct Row
        {
            const char* Case;
            std::string Password;
            VolumeLayout& Layout;
        } rows[] = {
            { "normal volume", Password, normal },
            { "hidden volume", HiddenPassword, hidden },
        };

        for (const Row& row : rows)
        {
            SCOPED_TRACE (row.Case);
            const SharedPtr<VolumeInfo> mounted = Mount (volumePath, row.Password, true);
            const ProcessIdentity server = Mounts.GetProcesses (volumePath).Server;
            ASSERT_TRUE (server.IsRunning());

            const VolumeKeys keys = ReadKeys (volumePath, row.Layout, row.Password);
            const std::vector<std::string> needles { keys.MasterKey.substr (0, 32), keys.HeaderKey.substr (0, 32), keys.HeaderKey.substr (32, 32) };
            const std::vector<size_t> counts = ProcessMemory::Count (server.Id, needles);
            EXPECT_NE (0u, counts[0]) << "the data area's key";
            EXPECT_EQ (0u, counts[1]) << "the header key's cipher part";
            EXPECT_EQ (0u, counts[2]) << "the header key's XTS part";
            Dismount (mounted);
        }
    }
}
