#include "volume/Volume.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <typeinfo>

#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // What the boot loader of an encrypted system drive leaves in the
        // drive's first sector: the product name, without a terminating zero.
        const byte SystemDriveMark[] = { 'V', 'a', 'r', 'n', 'h', 'o', 'l', 'd', 'e' };

        // The minimum program version of the first-generation format: an
        // older header at offset 0 is a V1 normal one.
        const uint16 FirstV2ProgramVersion = 0x600;

        const uint64 MaxOffset = std::numeric_limits<uint64>::max();

        // Header offsets count from the start of the host when zero or
        // positive, from its end when negative.
        void SeekToHeader (const File& file, int offset)
        {
            if (offset >= 0)
                file.SeekAt (static_cast<uint64> (offset));
            else
                file.SeekEnd (offset);
        }

        template <class Layout>
        bool IsLayout (const VolumeLayout& layout)
        {
            return typeid (layout) == typeid (Layout);
        }
    }

    Volume::Volume ()
        : HiddenVolumeProtectionTriggered (false), ProtectedRangeStart (0), ProtectedRangeEnd (0), Protection (VolumeProtection::None),
        SectorSize (0), SystemEncryption (false), Type (VolumeType::Unknown), VolumeHostSize (0), VolumeDataOffset (0), VolumeDataSize (0),
        TopWriteOffset (0), TotalDataRead (0), TotalDataWritten (0)
    {
    }

    Volume::~Volume ()
    {
    }

    void Volume::CheckProtectedRange (uint64 writeHostOffset, uint64 writeLength)
    {
        // Two half-open ranges overlap when each begins before the other
        // ends; the end of the write is never formed, so it cannot wrap.
        const bool hit = writeLength > 0
            && (writeHostOffset < ProtectedRangeStart
                ? writeLength > ProtectedRangeStart - writeHostOffset
                : writeHostOffset < ProtectedRangeEnd);

        if (hit)
        {
            HiddenVolumeProtectionTriggered = true;
            throw VolumeProtected (SRC_POS);
        }
    }

    void Volume::Close ()
    {
        if (!VolumeFile)
            throw NotInitialized (SRC_POS);

        VolumeFile.Reset();
    }

    SharedPtr<EncryptionMode> Volume::GetEncryptionMode () const
    {
        if (!Algorithm)
            throw NotInitialized (SRC_POS);

        return Algorithm->GetMode();
    }

    VolumePath Volume::GetPath () const
    {
        if (!VolumeFile)
            throw NotInitialized (SRC_POS);

        return VolumePath (std::wstring (VolumeFile->GetPath()));
    }

    bool Volume::IsOnEncryptedSystemDrive () const
    {
        try
        {
            File driveDevice;
            driveDevice.Open (FilesystemPath (GetPath()).ToHostDriveOfPartition(), File::FileOpenMode::ExistingReadOnly,
                File::FileShareMode::ShareReadWrite);

            Buffer bootSector (VolumeFile->GetDeviceSectorSize());
            const uint64 count = driveDevice.ReadAt (bootSector, 0);

            const byte* const begin = bootSector.GetData();
            const byte* const end = begin + count;
            return std::search (begin, end, SystemDriveMark, SystemDriveMark + sizeof (SystemDriveMark)) != end;
        }
        catch (const std::exception&)
        {
            // No drive, or none we can read: nothing to tell.
            return false;
        }
    }

    void Volume::Open (const VolumePath& volumePath, bool preserveTimestamps, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
        VolumeProtection::Enum protection, SharedPtr<VolumePassword> protectionPassword, SharedPtr<KeyfileList> protectionKeyfiles,
        bool sharedAccessAllowed, VolumeType::Enum volumeType, bool useBackupHeaders, bool partitionInSystemEncryptionScope)
    {
        SharedPtr<File> file (new File);

        File::FileOpenMode::Enum openMode = File::FileOpenMode::ExistingReadWrite;
        File::FileShareMode::Enum shareMode = File::FileShareMode::ShareNone;
        if (protection == VolumeProtection::ReadOnly)
        {
            openMode = File::FileOpenMode::ExistingReadOnly;
            shareMode = File::FileShareMode::ShareRead;
        }

        const File::FileOpenFlags::Enum flags = static_cast<File::FileOpenFlags::Enum> (File::FileOpenFlags::FileOrBlockDevice
            | (preserveTimestamps ? File::FileOpenFlags::PreserveTimestamps : File::FileOpenFlags::NoFlags));

        try
        {
            file->Open (volumePath, openMode, shareMode, flags);
        }
        catch (const SystemException& e)
        {
            if (e.GetErrorCode() != EAGAIN)
                throw;

            if (!sharedAccessAllowed)
                throw VolumeHostInUse (SRC_POS, volumePath);

            file->Open (volumePath, openMode, File::FileShareMode::ShareReadWriteIgnoreLock, flags);
        }

        Open (file, password, keyfiles, protection, protectionPassword, protectionKeyfiles, volumeType, useBackupHeaders,
            partitionInSystemEncryptionScope);
    }

    void Volume::OpenHostExclusively (File& host, const FilesystemPath& path, File::FileOpenMode::Enum mode, File::FileOpenFlags::Enum flags)
    {
        try
        {
            host.Open (path, mode, File::FileShareMode::ShareNone, flags);
        }
        catch (const SystemException& e)
        {
            if (e.GetErrorCode() == EAGAIN)
                throw VolumeHostInUse (SRC_POS, path);
            throw;
        }
    }

    void Volume::Open (SharedPtr<File> volumeFile, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
        VolumeProtection::Enum protection, SharedPtr<VolumePassword> protectionPassword, SharedPtr<KeyfileList> protectionKeyfiles,
        VolumeType::Enum volumeType, bool useBackupHeaders, bool partitionInSystemEncryptionScope)
    {
        if (!volumeFile)
            throw ParameterIncorrect (SRC_POS);

        Protection = protection;
        VolumeFile = volumeFile;
        SystemEncryption = partitionInSystemEncryptionScope;

        try
        {
            VolumeHostSize = VolumeFile->Length();

            // Keyfiles are read once, whatever number of headers is tried.
            const SharedPtr<VolumePassword> passwordKey = Keyfile::ApplyListToPassword (keyfiles, password);

            const bool deviceHosted = GetPath().IsDevice();
            const uint32 hostSectorSize = deviceHosted ? VolumeFile->GetDeviceSectorSize() : 0;

            SharedPtr<VolumeLayout> layout;
            SharedPtr<VolumeHeader> header;
            bool v2NormalHeaderRead = false;

            for (const SharedPtr<VolumeLayout>& candidateLayout : VolumeLayout::GetAvailableLayouts (volumeType))
            {
                // The V2 normal header was tried with every algorithm at the
                // place of the V1 normal one.
                if (v2NormalHeaderRead && IsLayout<VolumeLayoutV1Normal> (*candidateLayout))
                    continue;

                if (useBackupHeaders && !candidateLayout->HasBackupHeader())
                    continue;

                // A first-generation hidden volume needs 512-byte sectors.
                if (IsLayout<VolumeLayoutV1Hidden> (*candidateLayout) && deviceHosted && hostSectorSize != 512)
                    continue;

                SecureBuffer headerBuffer (candidateLayout->GetHeaderSize());

                if (candidateLayout->HasDriveHeader())
                {
                    if (!partitionInSystemEncryptionScope)
                        continue;

                    if (!deviceHosted)
                        throw PartitionDeviceRequired (SRC_POS);

                    File driveDevice;
                    driveDevice.Open (FilesystemPath (GetPath()).ToHostDriveOfPartition(), File::FileOpenMode::ExistingReadOnly,
                        File::FileShareMode::ShareReadWrite);

                    SeekToHeader (driveDevice, candidateLayout->GetHeaderOffset());
                    if (driveDevice.Read (headerBuffer) != headerBuffer.Size())
                        continue;
                }
                else
                {
                    if (partitionInSystemEncryptionScope)
                        continue;

                    SeekToHeader (*VolumeFile, useBackupHeaders ? candidateLayout->GetBackupHeaderOffset() : candidateLayout->GetHeaderOffset());
                    if (VolumeFile->Read (headerBuffer) != headerBuffer.Size())
                        continue;
                }

                EncryptionAlgorithmList layoutEncryptionAlgorithms = candidateLayout->GetSupportedEncryptionAlgorithms();
                EncryptionModeList layoutEncryptionModes = candidateLayout->GetSupportedEncryptionModes();

                if (IsLayout<VolumeLayoutV2Normal> (*candidateLayout))
                {
                    v2NormalHeaderRead = true;
                    layoutEncryptionAlgorithms = EncryptionAlgorithm::GetAvailableAlgorithms();
                    layoutEncryptionModes = EncryptionMode::GetAvailableModes();
                }

                SharedPtr<VolumeHeader> candidateHeader = candidateLayout->GetHeader();
                if (candidateHeader->Decrypt (headerBuffer, *passwordKey, candidateLayout->GetSupportedKeyDerivationFunctions(),
                    layoutEncryptionAlgorithms, layoutEncryptionModes))
                {
                    layout = candidateLayout;
                    header = candidateHeader;
                    break;
                }
            }

            if (!layout)
            {
                if (partitionInSystemEncryptionScope)
                    throw PasswordOrKeyboardLayoutIncorrect (SRC_POS);

                // A partition of an encrypted system drive cannot be opened
                // on its own: the drive's boot loader gives it away.
                if (deviceHosted && IsOnEncryptedSystemDrive())
                    throw PasswordOrMountOptionsIncorrect (SRC_POS);

                if (keyfiles && !keyfiles->empty())
                    throw PasswordKeyfilesIncorrect (SRC_POS);

                throw PasswordIncorrect (SRC_POS);
            }

            // A first-generation normal header lies where the second
            // generation keeps its normal header, and opens through that
            // layout too.
            if (IsLayout<VolumeLayoutV2Normal> (*layout) && header->GetMinRequiredProgramVersion() < FirstV2ProgramVersion)
            {
                layout.Reset (new VolumeLayoutV1Normal());
                header->SetSize (layout->GetHeaderSize());
                layout->SetHeader (header);
            }

            Type = layout->GetType();
            SectorSize = header->GetSectorSize();
            VolumeDataOffset = layout->GetDataOffset (VolumeHostSize);
            VolumeDataSize = layout->GetDataSize (VolumeHostSize);
            Header = header;
            Layout = layout;
            Algorithm = header->GetEncryptionAlgorithm();

            if (layout->HasDriveHeader())
            {
                if (header->GetEncryptedAreaLength() != header->GetVolumeDataSize())
                    throw VolumeEncryptionNotCompleted (SRC_POS);

                // Compared without forming start + length, which a header
                // could make wrap.
                const uint64 partitionStartOffset = VolumeFile->GetPartitionStartOffset();
                if (partitionStartOffset < header->GetEncryptedAreaStart()
                    || partitionStartOffset - header->GetEncryptedAreaStart() >= header->GetEncryptedAreaLength())
                    throw PasswordIncorrect (SRC_POS);

                // The data units of a system drive are numbered from the
                // start of the drive, in 512-byte units whatever its sector
                // size.
                Algorithm->GetMode()->SetSectorOffset (partitionStartOffset / 512);
            }

            if (Protection == VolumeProtection::HiddenVolumeReadOnly)
            {
                // Only an outer volume can protect a hidden one.
                if (Type == VolumeType::Hidden)
                    throw PasswordIncorrect (SRC_POS);

                try
                {
                    SetProtectedRange (protectionPassword, protectionKeyfiles, useBackupHeaders);
                }
                catch (const PasswordException&)
                {
                    if (protectionKeyfiles && !protectionKeyfiles->empty())
                        throw ProtectionPasswordKeyfilesIncorrect (SRC_POS);

                    throw ProtectionPasswordIncorrect (SRC_POS);
                }
            }
        }
        catch (...)
        {
            Close();
            throw;
        }
    }

    void Volume::ReadSectors (const BufferPtr& buffer, uint64 byteOffset)
    {
        if (!VolumeFile)
            throw NotInitialized (SRC_POS);

        const uint64 length = buffer.Size();
        if (length % SectorSize != 0 || byteOffset % SectorSize != 0)
            throw ParameterIncorrect (SRC_POS);

        // Reads may go past the data area, but not round the end of the
        // address space to the start of the host.
        if (byteOffset > MaxOffset - VolumeDataOffset || length > MaxOffset - VolumeDataOffset - byteOffset)
            throw ParameterIncorrect (SRC_POS);

        const uint64 hostOffset = VolumeDataOffset + byteOffset;

        // A host may give a range in parts: a failing disk gives the bytes
        // before its bad spot and the error only when asked for the rest.
        // Only the host's end makes data missing.
        uint64 done = 0;
        while (done < length)
        {
            const uint64 count = VolumeFile->ReadAt (buffer.GetRange (static_cast<size_t> (done), static_cast<size_t> (length - done)), hostOffset + done);
            if (count == 0)
                throw MissingVolumeData (SRC_POS);
            done += count;
        }

        Algorithm->DecryptSectors (buffer.GetData(), hostOffset / SectorSize, length / SectorSize, SectorSize);

        TotalDataRead += length;
    }

    void Volume::ReEncryptHeader (bool backupHeader, const ConstBufferPtr& newSalt, const ConstBufferPtr& newHeaderKey, SharedPtr<Pkcs5Kdf> newPkcs5Kdf)
    {
        if (!VolumeFile)
            throw NotInitialized (SRC_POS);

        if (Protection == VolumeProtection::ReadOnly)
            throw VolumeReadOnly (SRC_POS);

        // The header of a system drive's partition lies on the drive, while
        // the header offsets would be taken in the partition: the write
        // would land in the partition's data.
        if (Layout->HasDriveHeader())
            throw NotApplicable (SRC_POS);

        SecureBuffer newHeaderBuffer (Layout->GetHeaderSize());
        Header->EncryptNew (newHeaderBuffer, newSalt, newHeaderKey, newPkcs5Kdf);

        SeekToHeader (*VolumeFile, backupHeader ? Layout->GetBackupHeaderOffset() : Layout->GetHeaderOffset());
        VolumeFile->Write (newHeaderBuffer);
    }

    void Volume::SetProtectedRange (SharedPtr<VolumePassword> protectionPassword, SharedPtr<KeyfileList> protectionKeyfiles, bool useBackupHeaders)
    {
        Volume protectedVolume;
        protectedVolume.Open (VolumeFile, protectionPassword, protectionKeyfiles, VolumeProtection::ReadOnly,
            SharedPtr<VolumePassword>(), SharedPtr<KeyfileList>(), VolumeType::Hidden, useBackupHeaders, false);

        // The ends saturate rather than wrap: a header can give any size.
        ProtectedRangeStart = protectedVolume.VolumeDataOffset;
        ProtectedRangeEnd = protectedVolume.VolumeDataOffset + std::min (protectedVolume.VolumeDataSize, MaxOffset - protectedVolume.VolumeDataOffset);

        // A first-generation hidden header lies right behind its data.
        if (IsLayout<VolumeLayoutV1Hidden> (*protectedVolume.Layout))
            ProtectedRangeEnd += std::min (static_cast<uint64> (protectedVolume.Layout->GetHeaderSize()), MaxOffset - ProtectedRangeEnd);
    }

    void Volume::WriteSectors (const ConstBufferPtr& buffer, uint64 byteOffset)
    {
        // The caller's plaintext stays as it is; the copy is wiped when released.
        SecureBuffer encryptionBuffer (buffer.Size());
        encryptionBuffer.CopyFrom (buffer);
        WriteSectors (encryptionBuffer, byteOffset, InPlace());
    }

    void Volume::WriteSectors (const BufferPtr& buffer, uint64 byteOffset, InPlace)
    {
        if (!VolumeFile)
            throw NotInitialized (SRC_POS);

        // Neither the end of the write nor the end of the data area in the
        // host is formed: a caller or a header could make them wrap.
        const uint64 length = buffer.Size();
        if (length % SectorSize != 0 || byteOffset % SectorSize != 0 || byteOffset > VolumeDataSize || length > VolumeDataSize - byteOffset
            || byteOffset + length > MaxOffset - VolumeDataOffset)
            throw ParameterIncorrect (SRC_POS);

        if (Protection == VolumeProtection::ReadOnly)
            throw VolumeReadOnly (SRC_POS);

        if (HiddenVolumeProtectionTriggered)
            throw VolumeProtected (SRC_POS);

        const uint64 hostOffset = VolumeDataOffset + byteOffset;

        if (Protection == VolumeProtection::HiddenVolumeReadOnly)
            CheckProtectedRange (hostOffset, length);

        Algorithm->EncryptSectors (buffer.GetData(), hostOffset / SectorSize, length / SectorSize, SectorSize);
        VolumeFile->WriteAt (buffer, hostOffset);

        TotalDataWritten += length;

        const uint64 writeEnd = byteOffset + length;
        uint64 topWriteOffset = TopWriteOffset.load();
        while (writeEnd > topWriteOffset && !TopWriteOffset.compare_exchange_weak (topWriteOffset, writeEnd))
        {
        }
    }
}
