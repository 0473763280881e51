/*
 * Writes volume headers straight into a host file or device with the volume layer's header code,
 * leaving the data area untouched. CreateTestVolume sizes the host; WriteVolumeHeaders draws a
 * fresh data key and fills the creation options; WriteHeader derives a header key from the
 * password and a fresh salt for each copy. The normal volume's headers go in the first and third
 * header areas, a hidden volume's in the second and fourth.
 */
#include "tests/support/mount/TestVolume.h"

#include <openssl/rand.h>

#include <unistd.h>

#include <stdexcept>

#include "platform/Buffer.h"
#include "platform/File.h"
#include "volume/VolumeHeader.h"
#include "volume/VolumeLayout.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    namespace
    {
        // Second-generation layout: four header areas of this size, the
        // normal and hidden headers first, their backups last.
        const uint64_t HeaderAreaSize = 65536;

        void FillRandom (const BufferPtr& bytes)
        {
            // RAND_bytes takes an int length; any result but 1 means no random bytes were
            // produced, and it throws.
            if (RAND_bytes (bytes.GetData(), static_cast<int> (bytes.Size())) != 1)
                throw std::runtime_error ("RAND_bytes failed");
        }

        // One header under a fresh salt: the first one creates the fields,
        // each later one (the backup) encrypts the same fields anew.
        void WriteHeader (const File& host, uint64_t position, VolumeHeader& header, VolumeHeaderCreationOptions& options,
            const std::string& password, bool create)
        {
            SecureBuffer salt (VolumeHeader::SaltSize);
            FillRandom (salt);
            SecureBuffer headerKey (VolumeHeader::GetLargestSerializedKeySize());
            // The buffer is sized for the largest key any algorithm needs; the derived key
            // encrypts only this copy of the header.
            options.Kdf->DeriveKey (headerKey, VolumePassword (reinterpret_cast<const byte*> (password.data()), password.size()), salt);

            SecureBuffer image (HeaderAreaSize);
            if (create)
            {
                // Salt and header key go into the options only on creation; the backup gets its
                // own salt and key through EncryptNew, reusing the fields header already holds.
                options.Salt = salt;
                options.HeaderKey = headerKey;
                header.Create (image, options);
            }
            else
            {
                header.EncryptNew (image, salt, headerKey, options.Kdf);
            }
            // The whole 65536-byte area is written, so nothing of what lay there before remains.
            host.WriteAt (image, position);
        }

        // The primary header at headerPosition, its backup at backupPosition.
        void WriteVolumeHeaders (const File& host, uint64_t headerPosition, uint64_t backupPosition, VolumeType::Enum type,
            uint64_t dataStart, uint64_t dataSize, const std::string& password, const TestVolumeSpec& volumeSpec)
        {
            // Twice the algorithm's key size, the algorithm's key and the XTS key: 2 * 32 = 64
            // bytes for GOST.
            SecureBuffer dataKey (volumeSpec.Algorithm->GetKeySize() * 2);
            FillRandom (dataKey);

            VolumeHeaderCreationOptions options;
            options.DataKey = dataKey;
            options.EncryptionAlgorithm = volumeSpec.Algorithm->CreateNew();
            options.Kdf = volumeSpec.Kdf;
            options.SectorSize = volumeSpec.SectorSize;
            options.VolumeDataStart = dataStart;
            options.VolumeDataSize = dataSize;
            options.Type = type;

            // One header object serves both copies, so the backup carries exactly the fields the
            // primary was created with.
            VolumeHeader header (HeaderAreaSize);
            WriteHeader (host, headerPosition, header, options, password, true);
            WriteHeader (host, backupPosition, header, options, password, false);
        }
    }

    TestVolumeSpec::TestVolumeSpec ()
        : Size (32 << 20), SectorSize (512), Algorithm (new GOST), Kdf (new Pkcs5HmacStribog), HiddenSize (0)
    {
    }

    void CreateTestVolume (const std::string& path, const TestVolumeSpec& volumeSpec)
    {
        File host;
        const bool device = FilesystemPath (path).IsDevice();
        // A device must exist and keeps its contents; a file is created or emptied.
        host.Open (path, device ? File::FileOpenMode::ExistingReadWrite : File::FileOpenMode::CreateTruncateReadWrite);

        uint64_t hostSize = volumeSpec.Size;
        // A device keeps its own length and Size is ignored; a file is truncated to Size, which
        // extends it with zeros.
        if (device)
            hostSize = host.Length();
        else if (truncate (path.c_str(), static_cast<off_t> (hostSize)) != 0)
            throw std::runtime_error ("cannot size " + path);

        // With the default 32 MiB host (33554432 bytes): primary at 0, backup at 33423360, data
        // from 131072 for 33292288 bytes.
        WriteVolumeHeaders (host, 0, hostSize - 2 * HeaderAreaSize, VolumeType::Normal, 2 * HeaderAreaSize, hostSize - 4 * HeaderAreaSize,
            volumeSpec.Password, volumeSpec);

        if (volumeSpec.HiddenSize != 0)
        {
            // Hidden headers take the second area (65536) and the last (hostSize - 65536); the
            // hidden data begins HiddenSize + 131072 bytes before the end of the host.
            WriteVolumeHeaders (host, HeaderAreaSize, hostSize - HeaderAreaSize, VolumeType::Hidden,
                2 * HeaderAreaSize + GetHiddenVolumeOffsetInOuter (hostSize, volumeSpec), GetHiddenVolumeDataSize (volumeSpec), volumeSpec.HiddenPassword,
                volumeSpec);
        }
        // Flushed so that a later open, through any descriptor, reads the headers just written.
        host.Flush();
    }

    uint64_t GetHiddenVolumeOffsetInOuter (uint64_t hostSize, const TestVolumeSpec& volumeSpec)
    {
        // The outer data area is hostSize - 262144 bytes and the hidden volume takes its last
        // HiddenSize bytes: for 32 MiB and 8 MiB, 33554432 - 262144 - 8388608 = 24903680.
        return hostSize - 4 * HeaderAreaSize - volumeSpec.HiddenSize;
    }

    uint64_t GetHiddenVolumeDataSize (const TestVolumeSpec& volumeSpec)
    {
        // The hidden layout decides how much of the HiddenSize bytes holds data.
        return VolumeLayoutV2Hidden().GetMaxDataSize (volumeSpec.HiddenSize);
    }
}
