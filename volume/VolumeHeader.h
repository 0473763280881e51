#ifndef VARNHOLDE_VOLUME_VOLUMEHEADER_H
#define VARNHOLDE_VOLUME_VOLUMEHEADER_H

#include "platform/Buffer.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionMode.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumePassword.h"
#include "volume/VolumeType.h"

namespace Varnholde
{
    // What VolumeHeader::Create needs to know about a new volume.
    struct VolumeHeaderCreationOptions
    {
        VolumeHeaderCreationOptions () : SectorSize (0), VolumeDataSize (0), VolumeDataStart (0), Type (VolumeType::Normal) { }

        ConstBufferPtr DataKey;         // 2 x the algorithm's key size: primary key, then XTS key
        SharedPtr<::Varnholde::EncryptionAlgorithm> EncryptionAlgorithm;
        SharedPtr<Pkcs5Kdf> Kdf;        // the one that derived HeaderKey
        ConstBufferPtr HeaderKey;       // derived by the caller from the password and Salt
        ConstBufferPtr Salt;            // SaltSize random bytes
        uint32 SectorSize;
        uint64 VolumeDataSize;
        uint64 VolumeDataStart;         // offset of the data area in the host
        VolumeType::Enum Type;
    };

    // A volume header in memory. On disk it is a salt in the clear followed
    // by an encrypted part (XTS from data unit 0 under a header key derived
    // from the password and the salt):
    //
    //   part offset  width  content (numbers big-endian)
    //     0            4    "TRUE"
    //     4            2    header version, written as 0x1300
    //     6            2    minimum program version required
    //     8            4    CRC-32 of the key area
    //    12            8    volume creation time, written as 0
    //    20            8    header creation time, written as 0
    //    28            8    hidden volume data size (0 for a normal volume)
    //    36            8    volume data size
    //    44            8    encrypted area start (in the host)
    //    52            8    encrypted area length
    //    60            4    flags (bit 0: a system drive's volume; kept as read)
    //    64            4    sector size
    //    68          120    zero
    //   188            4    CRC-32 of part offsets 0..187
    //   192          256    key area: data key, then XTS key, then zeros
    //   448               zeros up to the end of a 65536-byte header
    //
    // Every offset, width and check here is part of the volume format. One
    // thread at a time; Decrypt tries the algorithms and modes of the lists
    // it is given on fresh objects of their kinds and leaves them unkeyed.
    class VolumeHeader
    {
    public:
        explicit VolumeHeader (uint32 headerSize);
        VolumeHeader (const VolumeHeader&) = delete;
        VolumeHeader& operator= (const VolumeHeader&) = delete;
        virtual ~VolumeHeader ();

        // Fills the fields for a new volume and writes its encrypted header
        // (HeaderSize bytes) into the buffer.
        void Create (const BufferPtr& headerBuffer, VolumeHeaderCreationOptions& options);
        // Tries every key derivation, then every mode and algorithm, on a
        // header as read from disk. True when one opens it: the fields, the
        // data-area algorithm (keyed, with its keyed mode) and the key
        // derivation are then set. A wrong password or damaged bytes give
        // false; a header that opens but cannot be used throws.
        bool Decrypt (const ConstBufferPtr& encryptedData, const VolumePassword& password, const Pkcs5KdfList& keyDerivationFunctions,
            const EncryptionAlgorithmList& encryptionAlgorithms, const EncryptionModeList& encryptionModes);
        // Writes the header with its current fields under a new salt and a
        // header key derived by the caller; the own algorithm stays as it is.
        void EncryptNew (const BufferPtr& newHeaderBuffer, const ConstBufferPtr& newSalt, const ConstBufferPtr& newHeaderKey,
            SharedPtr<::Varnholde::Pkcs5Kdf> newPkcs5Kdf);

        // On the decrypted encrypted part: false when it is not a header
        // for this key, an exception when it is one that cannot be used. On
        // success the algorithm and mode are replaced by fresh objects keyed
        // from the key area.
        bool Deserialize (const ConstBufferPtr& header, SharedPtr<::Varnholde::EncryptionAlgorithm>& ea, SharedPtr<EncryptionMode>& mode);
        void Serialize (const BufferPtr& header) const;

        // When a second-generation header is taken for a first-generation one.
        void SetSize (uint32 headerSize);

        ConstBufferPtr GetDataAreaKey () const { return ConstBufferPtr (DataAreaKey.GetData(), DataAreaKey.Size()); }
        uint64 GetEncryptedAreaLength () const { return EncryptedAreaLength; }
        uint64 GetEncryptedAreaStart () const { return EncryptedAreaStart; }
        SharedPtr<::Varnholde::EncryptionAlgorithm> GetEncryptionAlgorithm () const { return EncryptionAlgorithm; }
        uint32 GetFlags () const { return Flags; }
        uint64 GetHeaderCreationTime () const { return HeaderCreationTime; }
        uint32 GetHeaderSize () const { return HeaderSize; }
        uint16 GetHeaderVersion () const { return HeaderVersion; }
        uint64 GetHiddenVolumeDataSize () const { return HiddenVolumeDataSize; }
        uint16 GetMinRequiredProgramVersion () const { return MinRequiredProgramVersion; }
        SharedPtr<::Varnholde::Pkcs5Kdf> GetPkcs5Kdf () const { return Pkcs5Kdf; }
        uint32 GetSectorSize () const { return SectorSize; }
        VolumeType::Enum GetType () const { return Type; }
        uint64 GetVolumeCreationTime () const { return VolumeCreationTime; }
        uint64 GetVolumeDataSize () const { return VolumeDataSize; }

        // The header key length: the larger of twice and 32 more than the
        // largest key of the available algorithms (64 here).
        static size_t GetLargestSerializedKeySize ();
        static bool IsValidSectorSize (uint32 sectorSize);

        static constexpr uint16 CurrentHeaderVersion = 0x1300;
        static constexpr size_t SaltSize = 64;
        static constexpr size_t EncryptedHeaderDataOffset = SaltSize;
        static constexpr size_t KeyAreaOffset = 192;        // in the encrypted part
        static constexpr size_t KeyAreaSize = 256;
        static constexpr size_t HeaderCrcOffset = 188;      // and the length it covers
        static constexpr uint32 MinSectorSize = 512;
        static constexpr uint32 MaxSectorSize = 4096;

    protected:
        template <typename T> void SerializeEntry (const T& entry, const BufferPtr& header, size_t& offset) const;
        template <typename T> T DeserializeEntry (const ConstBufferPtr& header, size_t& offset) const;
        template <typename T> T DeserializeEntryAt (const ConstBufferPtr& header, const size_t& offset) const;

        uint32 HeaderSize;
        uint32 EncryptedPartSize;

        SharedPtr<::Varnholde::EncryptionAlgorithm> EncryptionAlgorithm;
        SharedPtr<::Varnholde::Pkcs5Kdf> Pkcs5Kdf;

        uint16 HeaderVersion;
        uint16 MinRequiredProgramVersion;
        uint32 KeyAreaCrc;
        uint64 VolumeCreationTime;
        uint64 HeaderCreationTime;
        VolumeType::Enum Type;
        uint64 HiddenVolumeDataSize;
        uint64 VolumeDataSize;
        uint64 EncryptedAreaStart;
        uint64 EncryptedAreaLength;
        uint32 Flags;
        uint32 SectorSize;

        SecureBuffer DataAreaKey;
    };
}

#endif
