/*
 * Writes Grasshopper volume headers and data sectors with this system, then reads them back with
 * outside code only: XTS decryption through the GOST provider's Kuznyechik, and CRC-32 from
 * libgcrypt. Fields are read big-endian at fixed offsets through HeaderImage. The fixture's SetUp
 * readies libgcrypt and checks its CRC on the known check string before any test trusts it.
 */
#include <string>
#include <vector>

#include <gcrypt.h>
#include <gtest/gtest.h>

#include "tests/crypto/HexBytes.h"
#include "tests/support/GostProviderXts.h"
#include "tests/support/SeededRandom.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeHost.h"
#include "tests/volume/VolumeOpening.h"
#include "volume/Volume.h"
#include "volume/VolumeHeader.h"

// The stored format of a Grasshopper volume read with outside tools only:
// XTS over the OpenSSL GOST provider's Kuznyechik and libgcrypt's CRC-32.
// Headers this system writes must decrypt there, field by field, and data
// sectors it writes must sit at the data units the format gives them.
namespace Varnholde
{
    namespace
    {
        // libgcrypt returns the CRC-32 digest as four bytes, most significant first. Shifting them
        // into place gives the same number as a plain CRC-32 routine.
        uint32_t LibgcryptCrc32 (const uint8_t* data, size_t size)
        {
            uint8_t digest[4];
            gcry_md_hash_buffer (GCRY_MD_CRC32, digest, data, size);
            return uint32_t (digest[0]) << 24 | uint32_t (digest[1]) << 16 | uint32_t (digest[2]) << 8 | digest[3];
        }

        uint64_t Field (const Bytes& part, size_t offset, size_t width)
        {
            // This reads width bytes at offset as a big-endian number. For example, Field (part,
            // 64, 4) reads the 4-byte sector-size field.
            return HeaderImage::GetBigEndian (part, offset, width);
        }

        class VolumeFormatOracleTest : public ::testing::Test
        {
        protected:
            void SetUp () override
            {
                ASSERT_NE (nullptr, gcry_check_version (GCRYPT_VERSION));
                gcry_control (GCRYCTL_INITIALIZATION_FINISHED, 0);
                const char check[] = "123456789";
                // 0xCBF43926 is the standard CRC-32 check value for the nine ASCII digits. If it
                // fails, the libgcrypt CRC differs from the format's and every test after it would
                // mislead.
                ASSERT_EQ (0xCBF43926u, LibgcryptCrc32 (reinterpret_cast<const uint8_t*> (check), 9));
            }
        };
    }

    TEST_F (VolumeFormatOracleTest, HeadersDecryptWithTheGostProvider)
    {
        SeededRandom random (0x4f5241434c45);
        SCOPED_TRACE (random.Description());

        // Both header sizes are tried, so the part after the salt is decrypted both as 448 bytes
        // and as 65472 bytes. Every field check and the tail check must hold for each.
        for (uint32 headerSize : { 512u, 65536u })
        {
            SCOPED_TRACE (headerSize);
            const Bytes dataKey = random.Bytes (64), headerKey = random.Bytes (64), salt = random.Bytes (64);

            VolumeHeaderCreationOptions options;
            options.DataKey = ConstBufferPtr (dataKey.data(), dataKey.size());
            options.EncryptionAlgorithm.Reset (new GRASSHOPPER());
            options.Kdf.Reset (new Pkcs5HmacStribog());
            options.HeaderKey = ConstBufferPtr (headerKey.data(), headerKey.size());
            options.Salt = ConstBufferPtr (salt.data(), salt.size());
            options.SectorSize = 4096;
            // These size and start values put nonzero bytes high in their 8-byte fields. A
            // byte-order or width error in the header writer would then show up in the field
            // checks.
            options.VolumeDataSize = 0x0000123400000000ull;
            options.VolumeDataStart = 0x5678;
            options.Type = VolumeType::Hidden;

            VolumeHeader header (headerSize);
            Bytes image (headerSize);
            header.Create (BufferPtr (image.data(), image.size()), options);

            // The first 64 bytes of the header are the salt, stored unencrypted, so they are
            // compared before any decryption.
            EXPECT_EQ (ToHex (salt), ToHex (Bytes (image.begin(), image.begin() + 64)));

            Bytes part (image.begin() + 64, image.end());
            // The 64-byte header key splits into the cipher key (its first 32 bytes) and the XTS
            // tweak key (its last 32 bytes). The encrypted part is decrypted as if it started at
            // data unit 0.
            GostProviderXts oracle (headerKey.data(), headerKey.data() + 32);
            oracle.Decrypt (part.data(), part.size(), 0);

            // After decryption, a 4-character tag is followed by two 2-byte fields of 0x1300 each.
            EXPECT_EQ ("TRUE", std::string (part.begin(), part.begin() + 4));
            EXPECT_EQ (0x1300u, Field (part, 4, 2));
            EXPECT_EQ (0x1300u, Field (part, 6, 2));
            // The 4-byte field at 8 is the CRC-32 of the 256 bytes from offset 192. Those bytes
            // begin with the 64-byte data key.
            EXPECT_EQ (LibgcryptCrc32 (part.data() + 192, 256), Field (part, 8, 4));
            EXPECT_EQ (0u, Field (part, 12, 8));
            EXPECT_EQ (0u, Field (part, 20, 8));
            EXPECT_EQ (0x0000123400000000ull, Field (part, 28, 8));
            EXPECT_EQ (0x0000123400000000ull, Field (part, 36, 8));
            // For this volume, the value 0x5678 given as VolumeDataStart is stored at 44. The
            // volume size appears at 28, 36 and 52.
            EXPECT_EQ (0x5678u, Field (part, 44, 8));
            EXPECT_EQ (0x0000123400000000ull, Field (part, 52, 8));
            EXPECT_EQ (0u, Field (part, 60, 4));
            EXPECT_EQ (4096u, Field (part, 64, 4));
            EXPECT_EQ (ToHex (Bytes (120, 0)), ToHex (Bytes (part.begin() + 68, part.begin() + 188)));
            // The 4-byte field at 188 is the CRC-32 of everything before it. It must agree with
            // the fields just checked.
            EXPECT_EQ (LibgcryptCrc32 (part.data(), 188), Field (part, 188, 4));
            EXPECT_EQ (ToHex (dataKey), ToHex (Bytes (part.begin() + 192, part.begin() + 256)));
            // Everything after the key area must be zero, both in a 512-byte header and in a
            // 65536-byte one.
            EXPECT_EQ (ToHex (Bytes (part.size() - 256, 0)), ToHex (Bytes (part.begin() + 256, part.end())));
        }
    }

    // A data-area offset is stored at the data unit of its host offset.
    TEST_F (VolumeFormatOracleTest, DataSectorsSitAtTheirHostUnits)
    {
        SeededRandom random (0x53454354);
        SCOPED_TRACE (random.Description());
        TemporaryDirectory directory;
        const std::string hostPath = directory / "host";

        const Bytes dataKey = random.Bytes (64);
        {
            // The host object is scoped so that the file is written and closed before Volume opens
            // it.
            VolumeHost host (hostPath, 2 << 20);
            HeaderFields fields;
            fields.DataKey = dataKey;
            fields.EncryptedAreaStart = 131072;
            // The host is 2 MiB. The 128 KiB header areas at both ends leave 2 MiB minus 256 KiB
            // of data, starting at host offset 131072.
            fields.VolumeDataSize = fields.EncryptedAreaLength = (2 << 20) - 262144;
            host.WriteHeader (0, fields, 65536, "password", Pkcs5HmacStribog(), GRASSHOPPER(), random.Bytes (64));
        }

        Volume volume;
        volume.Open (VolumePath (FilesystemPath (hostPath)), false, PasswordOf ("password"), SharedPtr<KeyfileList>());

        const Bytes plaintext = random.Bytes (3 * 512);
        volume.WriteSectors (ConstBufferPtr (plaintext.data(), plaintext.size()), 0);
        // The second write lands 1 MiB into the data area. It checks a unit far from the start,
        // not only the first sectors.
        volume.WriteSectors (ConstBufferPtr (plaintext.data(), plaintext.size()), 1 << 20);

        VolumeHost host (hostPath);
        GostProviderXts oracle (dataKey.data(), dataKey.data() + 32);
        for (uint64_t dataOffset : { uint64_t (0), uint64_t (1) << 20 })
        {
            SCOPED_TRACE (dataOffset);
            Bytes stored = host.Read (static_cast<int64_t> (131072 + dataOffset), plaintext.size());
            // The data unit is the host offset divided by 512, not the offset inside the data
            // area. Data offset 0 gives unit 256, and 1 MiB gives (131072 + 1048576) / 512 = 2304.
            oracle.Decrypt (stored.data(), stored.size(), (131072 + dataOffset) / 512);
            EXPECT_EQ (ToHex (plaintext), ToHex (stored));
        }
    }
}
