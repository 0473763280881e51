#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_TESTVOLUME_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_TESTVOLUME_H

#include <cstdint>
#include <string>

#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Pkcs5Kdf.h"

namespace Varnholde
{
    // What a test volume is made of. The key derivation defaults to the one
    // an open tries first, so that opening costs a single derivation.
    struct TestVolumeSpec
    {
        TestVolumeSpec ();

        std::string Password;
        // Of the host, in bytes; a device keeps its own size (0 here).
        uint64_t Size;
        uint32_t SectorSize;
        SharedPtr<EncryptionAlgorithm> Algorithm;
        SharedPtr<Pkcs5Kdf> Kdf;
        // A hidden volume made of this many bytes at the end of the outer
        // volume's data area, as the creator lays it out: its data starts
        // there and is the hidden layout's largest data area of them; none
        // when 0.
        uint64_t HiddenSize;
        std::string HiddenPassword;
    };

    // Writes a new volume as the volume creator lays it out: the
    // second-generation headers of a normal volume, primary and backup, and
    // optionally those of a hidden volume inside it, each under a salt and
    // a master key of its own from OpenSSL's generator. The data area is
    // left as it is (zeros on a new sparse file): a filesystem is made on
    // the mounted volume. A file is created, or truncated to the size; a
    // device is written over.
    void CreateTestVolume (const std::string& path, const TestVolumeSpec& volumeSpec);

    // Where the hidden volume begins on the outer volume's virtual device,
    // for a host of hostSize bytes.
    uint64_t GetHiddenVolumeOffsetInOuter (uint64_t hostSize, const TestVolumeSpec& volumeSpec);

    // The size of the hidden volume's data area.
    uint64_t GetHiddenVolumeDataSize (const TestVolumeSpec& volumeSpec);
}

#endif
