/*
 * Reads and writes volume headers. Create and EncryptNew serialise the fields into the encrypted
 * part and encrypt it under a header key. Decrypt derives header keys from a password and tries
 * each listed mode and algorithm until Deserialize accepts the decrypted bytes. Serialize and
 * Deserialize share the big-endian field helpers and the fixed offsets of the class, and
 * Deserialize tells a wrong key (false) apart from an unusable header (exception). Both paths key
 * an algorithm and its mode through KeyWithMode, on fresh objects from CreateNew, so the header
 * key goes only to objects of their own.
 */
#include "volume/VolumeHeader.h"

#include <algorithm>
#include <cstring>

#include "crypto/common/Crc32.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/VolumeExceptions.h"
#include "volume/Version.h"

namespace Varnholde
{
    namespace
    {
        // Compared with the first four bytes of a decrypted part. A mismatch counts as a wrong
        // key: Deserialize returns false instead of throwing.
        const byte Magic[] = { 'T', 'R', 'U', 'E' };

        uint32 Crc32 (const ConstBufferPtr& data)
        {
            // The size is narrowed to int32_t for crc32_compute. The ranges hashed here are 188
            // and 256 bytes.
            return crc32_compute (data.GetData(), static_cast<int32_t> (data.Size()));
        }

        template <typename T>
        void EraseField (T& field)
        {
            // Overwrites the field's own bytes, so it works for any plain field, including the
            // enumeration Type.
            Memory::Erase (&field, sizeof (field));
        }

        // Headers and data areas are keyed alike: the first key-size bytes
        // key the algorithm, the next ones its mode.
        void KeyWithMode (EncryptionAlgorithm& ea, const SharedPtr<EncryptionMode>& mode, const ConstBufferPtr& key)
        {
            // With a 32-byte key size, bytes 0..31 key the algorithm and bytes 32..63 key the
            // mode. The key buffer needs at least twice the key size, which Create checks for
            // DataKey and GetLargestSerializedKeySize provides for the header key.
            const size_t keySize = ea.GetKeySize();
            ea.SetKey (key.GetRange (0, keySize));
            mode->SetKey (key.GetRange (keySize, keySize));
            ea.SetMode (mode);
        }
    }

    template <typename T>
    void VolumeHeader::SerializeEntry (const T& entry, const BufferPtr& header, size_t& offset) const
    {
        // Written as two comparisons so that offset + sizeof (T) cannot overflow. An entry that
        // would run past the buffer throws instead of writing.
        if (offset > header.Size() || sizeof (T) > header.Size() - offset)
            throw ParameterIncorrect (SRC_POS);

        for (size_t i = 0; i < sizeof (T); ++i)
            header.GetData()[offset + i] = static_cast<byte> (entry >> (8 * (sizeof (T) - 1 - i)));

        // Moving the cursor lays out consecutive calls back to back, so the call order is the
        // field order on disk.
        offset += sizeof (T);
    }

    template <typename T>
    T VolumeHeader::DeserializeEntry (const ConstBufferPtr& header, size_t& offset) const
    {
        const T entry = DeserializeEntryAt<T> (header, offset);
        // Uses the same bounds rule as DeserializeEntryAt; only this variant moves the cursor.
        offset += sizeof (T);
        return entry;
    }

    template <typename T>
    T VolumeHeader::DeserializeEntryAt (const ConstBufferPtr& header, const size_t& offset) const
    {
        if (offset > header.Size() || sizeof (T) > header.Size() - offset)
            throw ParameterIncorrect (SRC_POS);

        T entry = 0;
        // Each step shifts the bytes read so far left by eight and adds the next one: 0x00 0x00
        // 0x02 0x00 reads as the uint32 512. The cast stops a uint16 result from staying an int
        // after promotion.
        for (size_t i = 0; i < sizeof (T); ++i)
            entry = static_cast<T> ((entry << 8) | header.GetData()[offset + i]);

        return entry;
    }

    VolumeHeader::VolumeHeader (uint32 headerSize)
        : HeaderSize (0), EncryptedPartSize (0), HeaderVersion (0), MinRequiredProgramVersion (0), KeyAreaCrc (0),
        VolumeCreationTime (0), HeaderCreationTime (0), Type (VolumeType::Unknown), HiddenVolumeDataSize (0), VolumeDataSize (0),
        EncryptedAreaStart (0), EncryptedAreaLength (0), Flags (0), SectorSize (0)
    {
        // A size smaller than the 64-byte salt throws here, in the constructor.
        SetSize (headerSize);
    }

    // The geometry and the key area's CRC say something about the volume
    // even without the key; they go with the object.
    VolumeHeader::~VolumeHeader ()
    {
        EraseField (KeyAreaCrc);
        EraseField (VolumeCreationTime);
        EraseField (HeaderCreationTime);
        EraseField (Type);
        EraseField (HiddenVolumeDataSize);
        EraseField (VolumeDataSize);
        EraseField (EncryptedAreaStart);
        EraseField (EncryptedAreaLength);
        EraseField (Flags);
        EraseField (SectorSize);
    }

    void VolumeHeader::Create (const BufferPtr& headerBuffer, VolumeHeaderCreationOptions& options)
    {
        // DataKey must be exactly twice the key size (64 bytes for a 32-byte key), because
        // KeyWithMode takes both halves from it. The salt must be exactly 64 bytes.
        if (!options.EncryptionAlgorithm || options.DataKey.Size() != options.EncryptionAlgorithm->GetKeySize() * 2
            || options.Salt.Size() != SaltSize)
            throw ParameterIncorrect (SRC_POS);

        // If a later check throws, the buffer holds zeros rather than its earlier content.
        Memory::Zero (headerBuffer.GetData(), headerBuffer.Size());

        HeaderVersion = CurrentHeaderVersion;
        MinRequiredProgramVersion = ProgramVersion;

        // The old key is erased before the buffer is reallocated to the new size.
        DataAreaKey.Erase();
        DataAreaKey.Allocate (options.DataKey.Size());
        DataAreaKey.CopyFrom (options.DataKey);

        VolumeCreationTime = 0;
        Type = options.Type;
        // Only a hidden volume stores its size in the hidden field. Deserialize derives Type back
        // from that field being nonzero.
        HiddenVolumeDataSize = options.Type == VolumeType::Hidden ? options.VolumeDataSize : 0;
        VolumeDataSize = options.VolumeDataSize;
        EncryptedAreaStart = options.VolumeDataStart;
        EncryptedAreaLength = options.VolumeDataSize;

        // Accepts 512 to 4096 in steps of 512. Serialize checks this again.
        if (!IsValidSectorSize (options.SectorSize))
            throw ParameterIncorrect (SRC_POS);
        SectorSize = options.SectorSize;

        // The volume creator keys the mode for the data area.
        EncryptionAlgorithm = options.EncryptionAlgorithm;
        // Only the mode's kind is used from here: EncryptNew keys a fresh object of that kind with
        // the header key.
        EncryptionAlgorithm->SetMode (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));

        // The KDF from the options is stored only when it is set.
        EncryptNew (headerBuffer, options.Salt, options.HeaderKey, options.Kdf);
    }

    bool VolumeHeader::Decrypt (const ConstBufferPtr& encryptedData, const VolumePassword& password, const Pkcs5KdfList& keyDerivationFunctions,
        const EncryptionAlgorithmList& encryptionAlgorithms, const EncryptionModeList& encryptionModes)
    {
        // An empty password is rejected before any key derivation runs.
        if (password.IsEmpty())
            throw PasswordEmpty (SRC_POS);

        // The first 64 bytes are the salt in the clear; the encrypted part follows it for
        // EncryptedPartSize bytes.
        const ConstBufferPtr salt = encryptedData.GetRange (0, SaltSize);
        const ConstBufferPtr encryptedPart = encryptedData.GetRange (EncryptedHeaderDataOffset, EncryptedPartSize);
        // Sized for the largest available algorithm, so one derivation serves every algorithm
        // tried. Smaller keys use only the leading bytes.
        SecureBuffer headerKey (GetLargestSerializedKeySize());
        SecureBuffer header (EncryptedPartSize);

        // The key derivation is the expensive step: once per function, for
        // every mode and algorithm.
        for (const SharedPtr<::Varnholde::Pkcs5Kdf>& pkcs5 : keyDerivationFunctions)
        {
            pkcs5->DeriveKey (headerKey, password, salt);

            for (const SharedPtr<EncryptionMode>& listedMode : encryptionModes)
            {
                for (const SharedPtr<::Varnholde::EncryptionAlgorithm>& listedAlgorithm : encryptionAlgorithms)
                {
                    if (!listedAlgorithm->IsModeSupported (listedMode))
                        continue;

                    // Fresh objects, dropped with the header key once tried:
                    // the listed ones belong to a layout, which an open
                    // volume keeps for as long as it is mounted.
                    SharedPtr<::Varnholde::EncryptionAlgorithm> ea = listedAlgorithm->CreateNew();
                    SharedPtr<EncryptionMode> mode = listedMode->CreateNew();
                    KeyWithMode (*ea, mode, headerKey);

                    // Each attempt decrypts a fresh copy, because Decrypt works in place and a
                    // failed attempt leaves bytes decrypted under the wrong key.
                    header.CopyFrom (encryptedPart);
                    ea->Decrypt (header);

                    // On success, Deserialize has swapped ea for a fresh object keyed with the
                    // data-area key, so the stored algorithm does not hold the header key. An
                    // exception from it, such as an unsupported version or sector size, ends the
                    // whole search.
                    if (Deserialize (header, ea, mode))
                    {
                        EncryptionAlgorithm = ea;
                        Pkcs5Kdf = pkcs5;
                        return true;
                    }
                }
            }
        }

        // Every combination failed the magic or a CRC.
        return false;
    }

    bool VolumeHeader::Deserialize (const ConstBufferPtr& header, SharedPtr<::Varnholde::EncryptionAlgorithm>& ea, SharedPtr<EncryptionMode>& mode)
    {
        if (header.Size() != EncryptedPartSize)
            throw ParameterIncorrect (SRC_POS);

        // The magic is checked before the version, so a wrong key gives false before any version
        // check can throw.
        if (header.Size() < sizeof (Magic) || std::memcmp (header.GetData(), Magic, sizeof (Magic)) != 0)
            return false;

        size_t offset = sizeof (Magic);
        HeaderVersion = DeserializeEntry<uint16> (header, offset);

        // Version 0 and versions above 0x1300 throw: the key fitted, but the format is not one
        // this code reads.
        if (HeaderVersion == 0)
            throw OlderVersionRequired (SRC_POS);

        if (HeaderVersion > CurrentHeaderVersion)
            throw HigherVersionRequired (SRC_POS);

        // Headers of version 4 on carry a CRC of their fields.
        if (HeaderVersion >= 4
            && Crc32 (header.GetRange (0, HeaderCrcOffset)) != DeserializeEntryAt<uint32> (header, HeaderCrcOffset))
            return false;

        MinRequiredProgramVersion = DeserializeEntry<uint16> (header, offset);

        if (MinRequiredProgramVersion > ProgramVersion)
            throw HigherVersionRequired (SRC_POS);

        KeyAreaCrc = DeserializeEntry<uint32> (header, offset);
        VolumeCreationTime = DeserializeEntry<uint64> (header, offset);
        HeaderCreationTime = DeserializeEntry<uint64> (header, offset);
        HiddenVolumeDataSize = DeserializeEntry<uint64> (header, offset);
        // The type is not stored: a nonzero hidden size means hidden.
        Type = HiddenVolumeDataSize != 0 ? VolumeType::Hidden : VolumeType::Normal;
        VolumeDataSize = DeserializeEntry<uint64> (header, offset);
        EncryptedAreaStart = DeserializeEntry<uint64> (header, offset);
        EncryptedAreaLength = DeserializeEntry<uint64> (header, offset);
        Flags = DeserializeEntry<uint32> (header, offset);
        SectorSize = DeserializeEntry<uint32> (header, offset);

        // Before version 5 every volume had 512-byte sectors, whatever the
        // field held.
        if (HeaderVersion <= 4)
            SectorSize = 512;
        else if (!IsValidSectorSize (SectorSize))
            throw ParameterIncorrect (SRC_POS);

        // The key area spans bytes 192..447 of the part. Its CRC is checked for every version, so
        // a wrong key that passed the magic is caught here.
        const ConstBufferPtr keyArea = header.GetRange (KeyAreaOffset, KeyAreaSize);
        if (Crc32 (keyArea) != KeyAreaCrc)
            return false;

        DataAreaKey.Erase();
        DataAreaKey.Allocate (keyArea.Size());
        DataAreaKey.CopyFrom (keyArea);

        // The incoming objects hold the header key. Fresh ones keyed from DataAreaKey replace them
        // through the references.
        ea = ea->CreateNew();
        mode = mode->CreateNew();
        KeyWithMode (*ea, mode, DataAreaKey);

        return true;
    }

    void VolumeHeader::EncryptNew (const BufferPtr& newHeaderBuffer, const ConstBufferPtr& newSalt, const ConstBufferPtr& newHeaderKey,
        SharedPtr<::Varnholde::Pkcs5Kdf> newPkcs5Kdf)
    {
        // The buffer must be exactly HeaderSize bytes and the salt exactly 64.
        if (newHeaderBuffer.Size() != HeaderSize || newSalt.Size() != SaltSize)
            throw ParameterIncorrect (SRC_POS);

        if (!EncryptionAlgorithm)
            throw NotInitialized (SRC_POS);

        // Objects of our own: the data-area algorithm keeps its keys.
        SharedPtr<::Varnholde::EncryptionAlgorithm> ea = EncryptionAlgorithm->CreateNew();
        // Needs the data-area algorithm's mode to be set; Create and a successful Deserialize set
        // it.
        KeyWithMode (*ea, EncryptionAlgorithm->GetMode()->CreateNew(), newHeaderKey);

        newHeaderBuffer.CopyFrom (newSalt);

        const BufferPtr encryptedPart = newHeaderBuffer.GetRange (EncryptedHeaderDataOffset, EncryptedPartSize);
        // The plaintext fields are written into the encrypted part and then encrypted there in
        // place.
        Serialize (encryptedPart);
        ea->Encrypt (encryptedPart);

        // Without a new KDF, the previous one stays.
        if (newPkcs5Kdf)
            Pkcs5Kdf = newPkcs5Kdf;
    }

    size_t VolumeHeader::GetLargestSerializedKeySize ()
    {
        const size_t largestKeySize = ::Varnholde::EncryptionAlgorithm::GetLargestKeySize (::Varnholde::EncryptionAlgorithm::GetAvailableAlgorithms());
        // A largest key of 32 bytes gives max(64, 64) = 64; a largest key of 16 bytes gives
        // max(32, 48) = 48.
        return std::max (largestKeySize * 2, largestKeySize + 32);
    }

    bool VolumeHeader::IsValidSectorSize (uint32 sectorSize)
    {
        // 1024 and 4096 pass; 1000 fails the multiple test and 8192 fails the upper bound.
        return sectorSize >= MinSectorSize && sectorSize <= MaxSectorSize && sectorSize % MinSectorSize == 0;
    }

    void VolumeHeader::Serialize (const BufferPtr& header) const
    {
        if (header.Size() != EncryptedPartSize)
            throw ParameterIncorrect (SRC_POS);

        // Zeroing leaves the reserved bytes and the key area's tail at zero, and both CRCs cover
        // those bytes.
        Memory::Zero (header.GetData(), header.Size());

        Memory::Copy (header.GetData(), Magic, sizeof (Magic));
        // The key area is written before the fields because its CRC, stored at offset 8, is
        // computed from it.
        header.GetRange (KeyAreaOffset, DataAreaKey.Size()).CopyFrom (DataAreaKey);

        size_t offset = sizeof (Magic);
        // Always the current version, whatever was read; the two times that follow are written as
        // zero.
        SerializeEntry (CurrentHeaderVersion, header, offset);
        SerializeEntry (MinRequiredProgramVersion, header, offset);
        SerializeEntry (Crc32 (header.GetRange (KeyAreaOffset, KeyAreaSize)), header, offset);
        SerializeEntry (uint64 (0), header, offset);
        SerializeEntry (uint64 (0), header, offset);
        SerializeEntry (HiddenVolumeDataSize, header, offset);
        SerializeEntry (VolumeDataSize, header, offset);
        SerializeEntry (EncryptedAreaStart, header, offset);
        SerializeEntry (EncryptedAreaLength, header, offset);
        SerializeEntry (Flags, header, offset);

        if (!IsValidSectorSize (SectorSize))
            throw ParameterIncorrect (SRC_POS);

        SerializeEntry (SectorSize, header, offset);

        // Jumps back to 188 and writes the CRC of everything before it, so this has to come after
        // every field is in place.
        offset = HeaderCrcOffset;
        SerializeEntry (Crc32 (header.GetRange (0, HeaderCrcOffset)), header, offset);
    }

    void VolumeHeader::SetSize (uint32 headerSize)
    {
        // Must cover the 64-byte salt: a size of 65536 gives an encrypted part of 65472 bytes.
        if (headerSize < EncryptedHeaderDataOffset)
            throw ParameterIncorrect (SRC_POS);

        HeaderSize = headerSize;
        EncryptedPartSize = headerSize - static_cast<uint32> (EncryptedHeaderDataOffset);
    }
}
