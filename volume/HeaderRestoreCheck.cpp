#include "volume/HeaderRestoreCheck.h"

#include <algorithm>
#include <typeinfo>
#include <vector>

#include "platform/Exception.h"
#include "volume/FilesystemProbe.h"

namespace Varnholde
{
    namespace
    {
        template <class Layout>
        bool IsLayout (const VolumeLayout& layout)
        {
            return typeid (layout) == typeid (Layout);
        }

        // Header offsets count from the start of the host when zero or
        // positive, from its end when negative.
        bool HostOffset (uint64 hostSize, int offset, uint64 headerSize, uint64& position)
        {
            if (offset >= 0)
                position = static_cast<uint64> (offset);
            else if (static_cast<uint64> (-static_cast<int64> (offset)) <= hostSize)
                position = hostSize - static_cast<uint64> (-static_cast<int64> (offset));
            else
                return false;
            return position <= hostSize && headerSize <= hostSize - position;
        }

        bool SameKey (const ConstBufferPtr& first, const ConstBufferPtr& second)
        {
            if (first.Size() != second.Size())
                return false;
            byte difference = 0;
            for (size_t i = 0; i < first.Size(); ++i)
                difference |= first.GetData()[i] ^ second.GetData()[i];
            return difference == 0;
        }
    }

    HeaderRestoreCheck::Verdict::Enum HeaderRestoreCheck::Judge (const File& host, bool deviceHosted, VolumeLayout& backupLayout,
        const VolumePassword& password)
    {
        const SharedPtr<VolumeHeader> backupHeader = backupLayout.GetHeader();
        const uint64 hostSize = host.Length();

        if (deviceHosted && host.GetDeviceSectorSize() != backupHeader->GetSectorSize())
            return Verdict::OtherSectorSize;

        if (!FitsHost (hostSize, backupLayout, *backupHeader))
            return Verdict::OtherSize;

        const Verdict::Enum byKey = CompareWithHostHeaders (host, hostSize, backupLayout, *backupHeader, password);
        if (byKey != Verdict::Unconfirmed)
            return byKey;

        return DataAreaHoldsFilesystem (host, hostSize, backupLayout, *backupHeader) ? Verdict::Belongs : Verdict::Unconfirmed;
    }

    // Where each layout puts the data area of a volume made for this host.
    bool HeaderRestoreCheck::FitsHost (uint64 hostSize, const VolumeLayout& layout, const VolumeHeader& header)
    {
        const uint64 headerAreas = 2 * static_cast<uint64> (layout.GetHeaderSize());
        const uint64 start = header.GetEncryptedAreaStart();
        const uint64 size = header.GetVolumeDataSize();

        // The normal and hidden headers lie at the start, their backups at
        // the end. A normal volume is made of the whole host, its data right
        // after the two headers at the start; a hidden one of the bytes from
        // its start up to the two backup headers at the end. Either holds
        // the layout's largest data area of the bytes it was made of.
        if (IsLayout<VolumeLayoutV2Normal> (layout) || IsLayout<VolumeLayoutV2Hidden> (layout))
        {
            if (hostSize < 2 * headerAreas || start < headerAreas || start > hostSize - headerAreas || size == 0
                || header.GetEncryptedAreaLength() != size)
                return false;
            if (IsLayout<VolumeLayoutV2Normal> (layout))
                return start == headerAreas && size == layout.GetMaxDataSize (hostSize);
            return size == layout.GetMaxDataSize (hostSize - headerAreas - start);
        }

        // The first generation's normal data area is the host after its
        // header, whatever the header says; the hidden one lies in front of
        // its header, after the normal header.
        if (IsLayout<VolumeLayoutV1Normal> (layout))
            return hostSize > layout.GetHeaderSize();
        if (IsLayout<VolumeLayoutV1Hidden> (layout))
        {
            const uint64 reserved = static_cast<uint64> (-static_cast<int64> (layout.GetHeaderOffset())) + layout.GetHeaderSize();
            const uint64 hiddenSize = header.GetHiddenVolumeDataSize();
            return hostSize > reserved && hiddenSize != 0 && hiddenSize <= hostSize - reserved;
        }

        return false;
    }

    HeaderRestoreCheck::Verdict::Enum HeaderRestoreCheck::CompareWithHostHeaders (const File& host, uint64 hostSize, const VolumeLayout& backupLayout,
        const VolumeHeader& backupHeader, const VolumePassword& password)
    {
        for (const SharedPtr<VolumeLayout>& hostLayout : VolumeLayout::GetAvailableLayouts (backupLayout.GetType()))
        {
            const VolumeLayout& layout = *hostLayout;
            if (typeid (layout) != typeid (backupLayout))
                continue;

            std::vector<int> offsets (1, layout.GetHeaderOffset());
            if (layout.HasBackupHeader())
                offsets.push_back (layout.GetBackupHeaderOffset());

            for (int offset : offsets)
            {
                uint64 position = 0;
                SecureBuffer headerBuffer (layout.GetHeaderSize());
                if (!HostOffset (hostSize, offset, headerBuffer.Size(), position) || host.ReadAt (headerBuffer, position) != headerBuffer.Size())
                    continue;

                // A header that opens but cannot be used tells nothing of its key.
                const SharedPtr<VolumeHeader> hostHeader (new VolumeHeader (layout.GetHeaderSize()));
                bool opens = false;
                try
                {
                    opens = hostHeader->Decrypt (headerBuffer, password, layout.GetSupportedKeyDerivationFunctions(),
                        layout.GetSupportedEncryptionAlgorithms(), layout.GetSupportedEncryptionModes());
                }
                catch (const Exception&)
                {
                    opens = false;
                }

                if (opens)
                    return SameKey (hostHeader->GetDataAreaKey(), backupHeader.GetDataAreaKey()) ? Verdict::Belongs : Verdict::OtherMasterKey;
            }
        }
        return Verdict::Unconfirmed;
    }

    bool HeaderRestoreCheck::DataAreaHoldsFilesystem (const File& host, uint64 hostSize, const VolumeLayout& layout, const VolumeHeader& header)
    {
        const uint32 sectorSize = header.GetSectorSize();
        const uint64 dataOffset = layout.GetDataOffset (hostSize);
        const uint64 probedSize = std::min<uint64> (layout.GetDataSize (hostSize), FilesystemProbe::ProbedSize) / sectorSize * sectorSize;
        if (probedSize == 0)
            return false;

        SecureBuffer startOfData (static_cast<size_t> (probedSize));
        if (host.ReadAt (startOfData, dataOffset) != startOfData.Size())
            return false;

        // Numbered as the volume numbers its sectors: by their place in the host.
        header.GetEncryptionAlgorithm()->DecryptSectors (startOfData.GetData(), dataOffset / sectorSize, probedSize / sectorSize, sectorSize);
        return FilesystemProbe::HoldsFilesystem (startOfData);
    }
}
