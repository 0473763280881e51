#ifndef VARNHOLDE_TESTS_VOLUME_HEADERIMAGE_H
#define VARNHOLDE_TESTS_VOLUME_HEADERIMAGE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/common/Crc32.h"
#include "platform/SharedPtr.h"
#include "tests/crypto/HexBytes.h"
#include "tests/volume/KeyedAlgorithm.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    // Volume headers written by the tests themselves, from the stored format
    // rather than through VolumeHeader, so that a header the tests make and
    // one the system makes must agree byte for byte, and so that any field
    // or CRC can be made wrong on purpose.
    struct HeaderFields
    {
        std::string Magic = "TRUE";
        uint16_t Version = 0x1300;
        uint16_t MinProgramVersion = 0x1300;
        uint64_t VolumeCreationTime = 0;
        uint64_t HeaderCreationTime = 0;
        uint64_t HiddenVolumeDataSize = 0;
        uint64_t VolumeDataSize = 0;
        uint64_t EncryptedAreaStart = 0;
        uint64_t EncryptedAreaLength = 0;
        uint32_t Flags = 0;
        uint32_t SectorSize = 512;
        Bytes DataKey;          // primary key, then XTS key; the key area's start
        // Added to the CRCs as computed: anything but 0 makes them wrong.
        uint32_t HeaderCrcError = 0;
        uint32_t KeyAreaCrcError = 0;
    };

    namespace HeaderImage
    {
        const size_t SaltSize = 64;
        const size_t KeyAreaOffset = 192;
        const size_t KeyAreaSize = 256;
        const size_t HeaderCrcOffset = 188;

        inline void PutBigEndian (Bytes& part, size_t offset, uint64_t value, size_t width)
        {
            for (size_t i = 0; i < width; ++i)
                part[offset + i] = static_cast<uint8_t> (value >> (8 * (width - 1 - i)));
        }

        inline uint64_t GetBigEndian (const Bytes& part, size_t offset, size_t width)
        {
            uint64_t value = 0;
            for (size_t i = 0; i < width; ++i)
                value = (value << 8) | part[offset + i];
            return value;
        }

        inline uint32_t Crc (const uint8_t* data, size_t size)
        {
            return crc32_compute (data, static_cast<int32_t> (size));
        }

        // The plain encrypted part of partSize bytes (448 or 65472).
        inline Bytes PlainPart (const HeaderFields& fields, size_t partSize)
        {
            Bytes part (partSize, 0);
            std::memcpy (part.data(), fields.Magic.data(), fields.Magic.size() < 4 ? fields.Magic.size() : 4);
            std::memcpy (part.data() + KeyAreaOffset, fields.DataKey.data(), fields.DataKey.size());

            PutBigEndian (part, 4, fields.Version, 2);
            PutBigEndian (part, 6, fields.MinProgramVersion, 2);
            PutBigEndian (part, 8, Crc (part.data() + KeyAreaOffset, KeyAreaSize) + fields.KeyAreaCrcError, 4);
            PutBigEndian (part, 12, fields.VolumeCreationTime, 8);
            PutBigEndian (part, 20, fields.HeaderCreationTime, 8);
            PutBigEndian (part, 28, fields.HiddenVolumeDataSize, 8);
            PutBigEndian (part, 36, fields.VolumeDataSize, 8);
            PutBigEndian (part, 44, fields.EncryptedAreaStart, 8);
            PutBigEndian (part, 52, fields.EncryptedAreaLength, 8);
            PutBigEndian (part, 60, fields.Flags, 4);
            PutBigEndian (part, 64, fields.SectorSize, 4);
            PutBigEndian (part, HeaderCrcOffset, Crc (part.data(), HeaderCrcOffset) + fields.HeaderCrcError, 4);
            return part;
        }

        // The header key of a password and a salt: what the key derivation
        // gives, 64 bytes.
        inline Bytes HeaderKey (const Pkcs5Kdf& kdf, const std::string& password, const Bytes& salt)
        {
            Bytes key (64);
            kdf.DeriveKey (BufferPtr (key.data(), key.size()), VolumePassword (reinterpret_cast<const byte*> (password.data()), password.size()),
                ConstBufferPtr (salt.data(), salt.size()));
            return key;
        }

        // The algorithm keyed with the first half of the key and its XTS
        // mode with the second, as headers and data areas are keyed.
        inline SharedPtr<EncryptionAlgorithm> Keyed (const EncryptionAlgorithm& algorithm, const Bytes& key)
        {
            return KeyAlgorithm (algorithm.CreateNew(), Bytes (key.begin(), key.begin() + 32), Bytes (key.begin() + 32, key.begin() + 64));
        }

        // Salt, then the part encrypted from data unit 0.
        inline Bytes Seal (const Bytes& salt, Bytes part, const EncryptionAlgorithm& algorithm, const Bytes& headerKey)
        {
            Keyed (algorithm, headerKey)->Encrypt (part.data(), part.size());
            Bytes header (salt);
            header.insert (header.end(), part.begin(), part.end());
            return header;
        }

        inline Bytes Build (const HeaderFields& fields, size_t headerSize, const std::string& password, const Pkcs5Kdf& kdf,
            const EncryptionAlgorithm& algorithm, const Bytes& salt)
        {
            return Seal (salt, PlainPart (fields, headerSize - SaltSize), algorithm, HeaderKey (kdf, password, salt));
        }
    }
}

#endif
