#ifndef VARNHOLDE_VOLUME_VOLUMELAYOUT_H
#define VARNHOLDE_VOLUME_VOLUMELAYOUT_H

#include <list>

#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionMode.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumeHeader.h"
#include "volume/VolumeType.h"

namespace Varnholde
{
    class VolumeLayout;
    typedef std::list<SharedPtr<VolumeLayout> > VolumeLayoutList;

    // Where a kind of volume keeps its header (and backup header) in its
    // host, where its data area lies, and which key derivations, algorithms
    // and modes its header may use. Header offsets are from the start of
    // the host when zero or positive, from its end when negative.
    //
    // A layout owns the algorithm and mode objects it hands out (copies of
    // the list, not of the objects); decrypting a header leaves them
    // unkeyed. One layout object serves one thread at a time. The data
    // offset and size of most layouts come from the header held in the
    // layout, and mean something only once it has been decrypted or set.
    class VolumeLayout
    {
    public:
        VolumeLayout (const VolumeLayout&) = delete;
        VolumeLayout& operator= (const VolumeLayout&) = delete;
        virtual ~VolumeLayout () { }

        // NotApplicable for a layout without a backup header.
        virtual int GetBackupHeaderOffset () const { return BackupHeaderOffset; }
        virtual uint64 GetDataOffset (uint64 volumeHostSize) const = 0;
        virtual uint64 GetDataSize (uint64 volumeHostSize) const = 0;
        // The layout's own header, made empty on first use.
        virtual SharedPtr<VolumeHeader> GetHeader ();
        virtual int GetHeaderOffset () const { return HeaderOffset; }
        virtual uint32 GetHeaderSize () const { return HeaderSize; }
        // The largest data area a new volume of this layout can have in
        // volumeSize bytes; NotApplicable where volumes are not created.
        virtual uint64 GetMaxDataSize (uint64 volumeSize) const = 0;
        virtual EncryptionAlgorithmList GetSupportedEncryptionAlgorithms () const { return SupportedEncryptionAlgorithms; }
        virtual Pkcs5KdfList GetSupportedKeyDerivationFunctions () const { return Pkcs5Kdf::GetAvailableAlgorithms(); }
        virtual EncryptionModeList GetSupportedEncryptionModes () const { return SupportedEncryptionModes; }
        virtual VolumeType::Enum GetType () const { return Type; }
        virtual bool HasBackupHeader () const = 0;
        // The header lies on the drive that holds the host partition.
        virtual bool HasDriveHeader () const { return false; }
        virtual void SetHeader (const SharedPtr<VolumeHeader>& header) { Header = header; }

        // Fresh layouts, in the order a volume is opened: V2 normal, V1
        // normal, V2 hidden, V1 hidden, system encryption; for a type other
        // than Unknown only those of that type.
        static VolumeLayoutList GetAvailableLayouts (VolumeType::Enum type = VolumeType::Unknown);

    protected:
        VolumeLayout ();

        // The header the data geometry comes from; NotInitialized before one exists.
        const VolumeHeader& GeometryHeader () const;

        EncryptionAlgorithmList SupportedEncryptionAlgorithms;
        EncryptionModeList SupportedEncryptionModes;

        int32 BackupHeaderOffset;
        int32 HeaderOffset;
        uint32 HeaderSize;
        VolumeType::Enum Type;

        SharedPtr<VolumeHeader> Header;
    };

    // First generation, normal: a 512-byte header at the start of the host,
    // data from there to the end.
    class VolumeLayoutV1Normal : public VolumeLayout
    {
    public:
        VolumeLayoutV1Normal ();

        int GetBackupHeaderOffset () const override;
        uint64 GetDataOffset (uint64 volumeHostSize) const override;
        uint64 GetDataSize (uint64 volumeHostSize) const override;
        uint64 GetMaxDataSize (uint64 volumeSize) const override;
        bool HasBackupHeader () const override { return false; }
    };

    // First generation, hidden: a 512-byte header 1536 bytes before the end
    // of the host, the data directly in front of it.
    class VolumeLayoutV1Hidden : public VolumeLayout
    {
    public:
        VolumeLayoutV1Hidden ();

        int GetBackupHeaderOffset () const override;
        uint64 GetDataOffset (uint64 volumeHostSize) const override;
        uint64 GetDataSize (uint64 volumeHostSize) const override;
        uint64 GetMaxDataSize (uint64 volumeSize) const override;
        bool HasBackupHeader () const override { return false; }
    };

    // Second generation: four 64 KiB header areas, the normal and hidden
    // headers at the start of the host and their backups at its end; each
    // volume's data area is where its header puts it.
    class VolumeLayoutV2Normal : public VolumeLayout
    {
    public:
        VolumeLayoutV2Normal ();

        uint64 GetDataOffset (uint64 volumeHostSize) const override;
        uint64 GetDataSize (uint64 volumeHostSize) const override;
        uint64 GetMaxDataSize (uint64 volumeSize) const override;
        bool HasBackupHeader () const override { return true; }
    };

    class VolumeLayoutV2Hidden : public VolumeLayout
    {
    public:
        VolumeLayoutV2Hidden ();

        uint64 GetDataOffset (uint64 volumeHostSize) const override;
        uint64 GetDataSize (uint64 volumeHostSize) const override;
        uint64 GetMaxDataSize (uint64 volumeSize) const override;
        bool HasBackupHeader () const override { return true; }
    };

    // A partition of an encrypted system drive: the whole partition is the
    // data area, and the 512-byte header lies on the drive, in the last
    // sector of the classic 63-sector first track: before the first
    // partition whether partitions start there or at 1 MiB.
    class VolumeLayoutSystemEncryption : public VolumeLayout
    {
    public:
        VolumeLayoutSystemEncryption ();

        int GetBackupHeaderOffset () const override;
        uint64 GetDataOffset (uint64 volumeHostSize) const override;
        uint64 GetDataSize (uint64 volumeHostSize) const override;
        uint64 GetMaxDataSize (uint64 volumeSize) const override;
        Pkcs5KdfList GetSupportedKeyDerivationFunctions () const override;
        bool HasBackupHeader () const override { return false; }
        bool HasDriveHeader () const override { return true; }

        static constexpr int32 DriveHeaderOffset = 62 * 512;
    };
}

#endif
