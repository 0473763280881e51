#ifndef VARNHOLDE_TESTS_CORE_OBJECT_TESTVOLUME_H
#define VARNHOLDE_TESTS_CORE_OBJECT_TESTVOLUME_H

#include <algorithm>
#include <string>

#include "tests/support/SeededRandom.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/Volume.h"

namespace Varnholde
{
    // A normal volume in a file of the test's own, made from the stored
    // format: random bytes all over the host, then the header (and its
    // backup) under a password. A second-generation volume keeps its data
    // between the four 64 KiB header areas, a first-generation one behind
    // its 512-byte header, which has no backup.
    class TestVolume
    {
    public:
        enum Generation { SecondGeneration, FirstGeneration };

        TestVolume (const std::string& path, uint64 hostSize, const std::string& password, const Pkcs5Kdf& kdf, SeededRandom& random,
            Generation generation = SecondGeneration, const EncryptionAlgorithm& algorithm = GOST())
            : Path (path), HostSize (hostSize), DataKey (random.Bytes (64)), Layout (generation), Algorithm (algorithm.CreateNew())
        {
            VolumeHost host (path, hostSize);
            for (uint64 offset = 0; offset < hostSize; offset += ChunkSize)
                host.Write (static_cast<int64_t> (offset), random.Bytes (static_cast<size_t> (std::min<uint64> (ChunkSize, hostSize - offset))));

            HeaderFields fields;
            fields.DataKey = DataKey;
            if (Layout == FirstGeneration)
            {
                fields.Version = 3;
                fields.MinProgramVersion = 0x0500;
                host.WriteHeader (0, fields, 512, password, kdf, *Algorithm, random.Bytes (64));
                return;
            }

            fields.EncryptedAreaStart = GetDataOffset();
            fields.VolumeDataSize = fields.EncryptedAreaLength = GetDataSize();
            host.WriteHeader (0, fields, 65536, password, kdf, *Algorithm, random.Bytes (64));
            host.WriteHeader (-131072, fields, 65536, password, kdf, *Algorithm, random.Bytes (64));
        }

        SharedPtr<Volume> Open (const std::string& password, SharedPtr<KeyfileList> keyfiles = SharedPtr<KeyfileList>(),
            bool useBackupHeaders = false) const
        {
            SharedPtr<Volume> volume (new Volume);
            volume->Open (GetVolumePath(), false, PasswordOf (password), keyfiles, VolumeProtection::None, SharedPtr<VolumePassword>(),
                SharedPtr<KeyfileList>(), false, VolumeType::Unknown, useBackupHeaders);
            return volume;
        }

        // The plaintext of the data area, written as the volume stores it.
        void WriteData (uint64 dataOffset, const Bytes& plaintext) const
        {
            VolumeHost (Path).WriteData (GetDataOffset() + dataOffset, plaintext, *Algorithm, DataKey);
        }

        Bytes ReadHost () const
        {
            return VolumeHost (Path).Read (0, HostSize);
        }

        uint64 GetDataOffset () const { return Layout == FirstGeneration ? 512 : SecondGenerationDataOffset; }
        uint64 GetDataSize () const { return Layout == FirstGeneration ? HostSize - 512 : HostSize - 2 * SecondGenerationDataOffset; }
        VolumePath GetVolumePath () const { return VolumePath (FilesystemPath (Path)); }

        const std::string Path;
        const uint64 HostSize;
        const Bytes DataKey;
        const Generation Layout;
        // GOST 28147-89 unless the test names another algorithm.
        const SharedPtr<EncryptionAlgorithm> Algorithm;

        static constexpr uint64 SecondGenerationDataOffset = 131072;

    private:
        static constexpr size_t ChunkSize = 1 << 20;
    };
}

#endif
