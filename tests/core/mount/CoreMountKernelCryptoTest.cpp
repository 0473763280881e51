#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/core/mount/CoreMountFixture.h"
#include "volume/EncryptionAlgorithm.h"

namespace Varnholde
{
    namespace
    {
        bool KernelOffers (const std::string& cipher)
        {
            std::ifstream list ("/proc/crypto");
            for (std::string line; std::getline (list, line); )
            {
                if (line.rfind ("name", 0) == 0 && line.substr (line.find (':') + 2) == cipher)
                    return true;
            }
            return false;
        }
    }

    class CoreMountKernelCryptoTest : public CoreMountTest
    {
    };

    // Kernel cryptography allowed, but a kernel that cannot decrypt the
    // volume (no such cipher, or none that computes what the system's does):
    // the volume is mounted through its image on a loop device all the same.
    TEST_F (CoreMountKernelCryptoTest, VolumeTheKernelCannotDecryptIsServedThroughALoopDevice)
    {
        if (KernelOffers ("kuznyechik"))
            GTEST_SKIP() << "this kernel offers GOST R 34.12-2015";

        for (SharedPtr<EncryptionAlgorithm> algorithm : { SharedPtr<EncryptionAlgorithm> (new GOST()), SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()) })
        {
            SCOPED_TRACE (Narrow (algorithm->GetName()));
            TestVolumeSpec volumeSpec = NormalVolume (4 << 20);
            volumeSpec.Algorithm = algorithm;
            const std::string path = CreateVolume ("volume.img", volumeSpec);

            MountOptions options = Options (path, Password, true);
            options.NoKernelCrypto = false;
            SharedPtr<VolumeInfo> mounted = Mounts.Mount (options);

            EXPECT_EQ (0u, Narrow (mounted->VirtualDevice).rfind ("/dev/loop", 0));
            EXPECT_EQ (mounted->LoopDevice, mounted->VirtualDevice);
            Dismount (mounted);
        }
    }
}
