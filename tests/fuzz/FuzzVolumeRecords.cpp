// Arbitrary bytes read as the volume layer reads what it cannot trust: the
// decrypted part of a volume header (whose creator chose every field), a
// volume record from a control file, a keyfile list from the service pipe.
// Whatever the bytes, reading must end in a result or a clean exception.
//
// The first input byte chooses the reader; for headers, bit 7 asks for both
// CRCs to be made right first, so that the fields behind them are reached.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/common/Crc32.h"
#include "platform/Exception.h"
#include "platform/MemoryStream.h"
#include "platform/Serializable.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/Keyfile.h"
#include "volume/VolumeHeader.h"
#include "volume/VolumeInfo.h"

using namespace Varnholde;

namespace
{
    void Require (bool condition)
    {
        if (!condition)
            std::abort();
    }

    void PutCrc (std::vector<uint8_t>& part, size_t offset, const uint8_t* data, size_t size)
    {
        const uint32_t crc = crc32_compute (data, static_cast<int32_t> (size));
        for (size_t i = 0; i < 4; ++i)
            part[offset + i] = static_cast<uint8_t> (crc >> (24 - 8 * i));
    }

    void ReadHeader (const uint8_t* data, size_t size, bool fixCrcs)
    {
        std::vector<uint8_t> part (data, data + size);
        if (fixCrcs && part.size() >= VolumeHeader::KeyAreaOffset + VolumeHeader::KeyAreaSize)
        {
            PutCrc (part, 8, part.data() + VolumeHeader::KeyAreaOffset, VolumeHeader::KeyAreaSize);
            PutCrc (part, VolumeHeader::HeaderCrcOffset, part.data(), VolumeHeader::HeaderCrcOffset);
        }

        VolumeHeader header (static_cast<uint32> (part.size() + VolumeHeader::EncryptedHeaderDataOffset));
        SharedPtr<EncryptionAlgorithm> algorithm (new GRASSHOPPER());
        SharedPtr<EncryptionMode> mode (new EncryptionModeXTS());
        try
        {
            if (header.Deserialize (ConstBufferPtr (part.data(), part.size()), algorithm, mode))
            {
                Require (VolumeHeader::IsValidSectorSize (header.GetSectorSize()));
                Require (header.GetDataAreaKey().Size() == VolumeHeader::KeyAreaSize);

                // What opened can be written again.
                std::vector<uint8_t> again (part.size());
                header.Serialize (BufferPtr (again.data(), again.size()));
            }
        }
        catch (const Exception&)
        {
        }
    }

    void ReadRecord (const uint8_t* data, size_t size)
    {
        try
        {
            SharedPtr<VolumeInfo> info = Serializable::DeserializeNew<VolumeInfo> (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (data, size))));
            Require (info->Protection <= VolumeProtection::HiddenVolumeReadOnly && info->Type <= VolumeType::Hidden);
            info->Serialize (SharedPtr<Stream> (new MemoryStream));
        }
        catch (const std::exception&)
        {
        }
    }

    void ReadKeyfileList (const uint8_t* data, size_t size)
    {
        try
        {
            SharedPtr<KeyfileList> keyfiles = Keyfile::DeserializeList (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (data, size))), "Keyfiles");
            Keyfile::SerializeList (SharedPtr<Stream> (new MemoryStream), "Keyfiles", keyfiles);
        }
        catch (const Exception&)
        {
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;

    switch (data[0] & 0x3)
    {
    case 0: ReadHeader (data + 1, size - 1, (data[0] & 0x80) != 0); break;
    case 1: ReadRecord (data + 1, size - 1); break;
    default: ReadKeyfileList (data + 1, size - 1); break;
    }

    return 0;
}
