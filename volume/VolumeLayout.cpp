/*
 * Defines the five volume layouts. Each constructor fixes the type, header offset, header size and
 * backup offset. The geometry methods derive the data area either from the host size or from the
 * header the layout holds. GetAvailableLayouts hands out fresh objects in trial order: a caller
 * tries each one, decrypts a header into it through GetHeader or SetHeader, and only then asks for
 * the data offset and size.
 */
#include "volume/VolumeLayout.h"

#include "platform/PlatformExceptions.h"
#include "volume/EncryptionModeXTS.h"

namespace Varnholde
{
    // Each layout gets its own new algorithm and mode objects, so keying one layout's objects
    // never touches another's.
    VolumeLayout::VolumeLayout () : BackupHeaderOffset (0), HeaderOffset (0), HeaderSize (0), Type (VolumeType::Unknown)
    {
        SupportedEncryptionAlgorithms.push_back (SharedPtr<EncryptionAlgorithm> (new GOST()));
        SupportedEncryptionAlgorithms.push_back (SharedPtr<EncryptionAlgorithm> (new GRASSHOPPER()));
        SupportedEncryptionModes.push_back (SharedPtr<EncryptionMode> (new EncryptionModeXTS()));
    }

    VolumeLayoutList VolumeLayout::GetAvailableLayouts (VolumeType::Enum type)
    {
        VolumeLayoutList layouts;
        layouts.push_back (SharedPtr<VolumeLayout> (new VolumeLayoutV2Normal()));
        layouts.push_back (SharedPtr<VolumeLayout> (new VolumeLayoutV1Normal()));
        layouts.push_back (SharedPtr<VolumeLayout> (new VolumeLayoutV2Hidden()));
        layouts.push_back (SharedPtr<VolumeLayout> (new VolumeLayoutV1Hidden()));
        layouts.push_back (SharedPtr<VolumeLayout> (new VolumeLayoutSystemEncryption()));

        // Filtering keeps the trial order. For Normal the system encryption layout also stays,
        // since its type is Normal; for Hidden only V2 hidden and V1 hidden remain.
        if (type != VolumeType::Unknown)
            layouts.remove_if ([type] (const SharedPtr<VolumeLayout>& layout) { return layout->GetType() != type; });

        return layouts;
    }

    SharedPtr<VolumeHeader> VolumeLayout::GetHeader ()
    {
        // The header is made once, sized by the subclass's header size (65536 for V2, 512
        // otherwise). Later calls return the same shared object until SetHeader replaces it.
        if (!Header)
            Header.Reset (new VolumeHeader (GetHeaderSize()));

        return Header;
    }

    const VolumeHeader& VolumeLayout::GeometryHeader () const
    {
        // Geometry asked for before GetHeader or SetHeader has no header to come from.
        if (!Header)
            throw NotInitialized (SRC_POS);

        return *Header;
    }

    VolumeLayoutV1Normal::VolumeLayoutV1Normal ()
    {
        Type = VolumeType::Normal;
        HeaderOffset = 0;
        HeaderSize = 512;
    }

    int VolumeLayoutV1Normal::GetBackupHeaderOffset () const
    {
        throw NotApplicable (SRC_POS);
    }

    uint64 VolumeLayoutV1Normal::GetDataOffset (uint64) const
    {
        return HeaderSize;
    }

    uint64 VolumeLayoutV1Normal::GetDataSize (uint64 volumeHostSize) const
    {
        return volumeHostSize - GetHeaderSize();
    }

    uint64 VolumeLayoutV1Normal::GetMaxDataSize (uint64) const
    {
        throw NotApplicable (SRC_POS);
    }

    VolumeLayoutV1Hidden::VolumeLayoutV1Hidden ()
    {
        Type = VolumeType::Hidden;
        HeaderOffset = -1536;
        HeaderSize = 512;
    }

    int VolumeLayoutV1Hidden::GetBackupHeaderOffset () const
    {
        throw NotApplicable (SRC_POS);
    }

    // The hidden data ends where the hidden header begins.
    uint64 VolumeLayoutV1Hidden::GetDataOffset (uint64 volumeHostSize) const
    {
        // The int offset converts to uint64 and the sum wraps modulo 2^64, so adding -1536
        // subtracts 1536. A 10,000,000-byte host with 1,000,000 hidden bytes gives 10,000,000 -
        // 1536 - 1,000,000 = 8,998,464.
        return volumeHostSize + GetHeaderOffset() - GetDataSize (volumeHostSize);
    }

    uint64 VolumeLayoutV1Hidden::GetDataSize (uint64) const
    {
        return GeometryHeader().GetHiddenVolumeDataSize();
    }

    uint64 VolumeLayoutV1Hidden::GetMaxDataSize (uint64) const
    {
        throw NotApplicable (SRC_POS);
    }

    VolumeLayoutV2Normal::VolumeLayoutV2Normal ()
    {
        Type = VolumeType::Normal;
        HeaderOffset = 0;
        HeaderSize = 65536;
        BackupHeaderOffset = -131072;
    }

    uint64 VolumeLayoutV2Normal::GetDataOffset (uint64) const
    {
        return GeometryHeader().GetEncryptedAreaStart();
    }

    uint64 VolumeLayoutV2Normal::GetDataSize (uint64) const
    {
        return GeometryHeader().GetVolumeDataSize();
    }

    // Keeps back the four header areas.
    uint64 VolumeLayoutV2Normal::GetMaxDataSize (uint64 volumeSize) const
    {
        // With 65536-byte headers, 262,144 bytes are reserved, so a 1,048,576-byte volume gives
        // 786,432. Any volume smaller than the reserve gives 0 rather than wrapping.
        const uint64 reserved = 4 * static_cast<uint64> (GetHeaderSize());
        return volumeSize < reserved ? 0 : volumeSize - reserved;
    }

    VolumeLayoutV2Hidden::VolumeLayoutV2Hidden ()
    {
        Type = VolumeType::Hidden;
        HeaderOffset = 65536;
        HeaderSize = 65536;
        BackupHeaderOffset = -65536;
    }

    uint64 VolumeLayoutV2Hidden::GetDataOffset (uint64) const
    {
        return GeometryHeader().GetEncryptedAreaStart();
    }

    uint64 VolumeLayoutV2Hidden::GetDataSize (uint64) const
    {
        return GeometryHeader().GetVolumeDataSize();
    }

    uint64 VolumeLayoutV2Hidden::GetMaxDataSize (uint64 volumeSize) const
    {
        // There are three bands. Below 4096 bytes nothing fits. Below 2 MiB only 4096 bytes are
        // kept back, so 1,000,000 gives 995,904. From 2 MiB on, two header areas (131,072 bytes)
        // are kept back, so 4,194,304 gives 4,063,232.
        if (volumeSize < 4096)
            return 0;

        if (volumeSize < 2 * 1024 * 1024)
            return volumeSize - 4096;

        return volumeSize - 2 * static_cast<uint64> (GetHeaderSize());
    }

    VolumeLayoutSystemEncryption::VolumeLayoutSystemEncryption ()
    {
        Type = VolumeType::Normal;
        // The offset is positive, so it counts from the start of the drive: 31,744 bytes.
        HeaderOffset = DriveHeaderOffset;
        HeaderSize = 512;
    }

    int VolumeLayoutSystemEncryption::GetBackupHeaderOffset () const
    {
        throw NotApplicable (SRC_POS);
    }

    uint64 VolumeLayoutSystemEncryption::GetDataOffset (uint64) const
    {
        return 0;
    }

    uint64 VolumeLayoutSystemEncryption::GetDataSize (uint64 volumeHostSize) const
    {
        return volumeHostSize;
    }

    uint64 VolumeLayoutSystemEncryption::GetMaxDataSize (uint64) const
    {
        throw NotApplicable (SRC_POS);
    }

    Pkcs5KdfList VolumeLayoutSystemEncryption::GetSupportedKeyDerivationFunctions () const
    {
        Pkcs5KdfList keyDerivationFunctions;
        // Only this one key derivation is offered, in place of the base class's list of every
        // available one.
        keyDerivationFunctions.push_back (SharedPtr<Pkcs5Kdf> (new Pkcs5HmacStribog()));
        return keyDerivationFunctions;
    }
}
