#ifndef VARNHOLDE_TESTS_VOLUME_VOLUMEHOST_H
#define VARNHOLDE_TESTS_VOLUME_VOLUMEHOST_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tests/crypto/HexBytes.h"
#include "tests/volume/HeaderImage.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Pkcs5Kdf.h"

namespace Varnholde
{
    // The host of a test volume (a sparse file or a device) written with
    // plain system calls: headers made from the stored format, and data
    // sectors encrypted the way a volume stores them, so that what the
    // volume layer reads and writes can be checked against the raw bytes.
    class VolumeHost
    {
    public:
        explicit VolumeHost (const std::string& path, uint64_t size = 0) : Path (path), Descriptor (-1)
        {
            Descriptor = open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (Descriptor == -1)
                throw std::runtime_error ("cannot open " + path);
            if (size != 0 && ftruncate (Descriptor, static_cast<off_t> (size)) != 0)
                throw std::runtime_error ("cannot size " + path);
            Size = static_cast<uint64_t> (lseek (Descriptor, 0, SEEK_END));
        }

        VolumeHost (const VolumeHost&) = delete;
        VolumeHost& operator= (const VolumeHost&) = delete;
        ~VolumeHost () { close (Descriptor); }

        // A negative offset counts from the end, as layouts give them.
        uint64_t Place (int64_t offset) const
        {
            return offset >= 0 ? static_cast<uint64_t> (offset) : Size - static_cast<uint64_t> (-offset);
        }

        void Write (int64_t offset, const Bytes& bytes) const
        {
            if (pwrite (Descriptor, bytes.data(), bytes.size(), static_cast<off_t> (Place (offset))) != static_cast<ssize_t> (bytes.size()))
                throw std::runtime_error ("cannot write " + Path);
            fsync (Descriptor);
        }

        Bytes Read (int64_t offset, size_t size) const
        {
            Bytes bytes (size);
            if (pread (Descriptor, bytes.data(), size, static_cast<off_t> (Place (offset))) != static_cast<ssize_t> (size))
                throw std::runtime_error ("cannot read " + Path);
            return bytes;
        }

        void WriteHeader (int64_t offset, const HeaderFields& fields, size_t headerSize, const std::string& password, const Pkcs5Kdf& kdf,
            const EncryptionAlgorithm& algorithm, const Bytes& salt) const
        {
            Write (offset, HeaderImage::Build (fields, headerSize, password, kdf, algorithm, salt));
        }

        // Plaintext stored at a host offset as the data area holds it: the
        // sectors numbered by host offset over the sector size, plus the
        // 512-byte units of a system drive's partition start.
        static Bytes Encrypted (Bytes data, uint64_t hostOffset, const EncryptionAlgorithm& algorithm, const Bytes& dataKey,
            uint32_t sectorSize = 512, uint64_t driveUnitOffset = 0)
        {
            const uint64_t firstSector = (hostOffset + driveUnitOffset * 512) / sectorSize;
            HeaderImage::Keyed (algorithm, dataKey)->EncryptSectors (data.data(), firstSector, data.size() / sectorSize, sectorSize);
            return data;
        }

        void WriteData (uint64_t hostOffset, const Bytes& plaintext, const EncryptionAlgorithm& algorithm, const Bytes& dataKey,
            uint32_t sectorSize = 512, uint64_t driveUnitOffset = 0) const
        {
            Write (static_cast<int64_t> (hostOffset), Encrypted (plaintext, hostOffset, algorithm, dataKey, sectorSize, driveUnitOffset));
        }

    private:
        std::string Path;
        int Descriptor;
        uint64_t Size;
    };
}

#endif
