/*
 * Implements the operations that need no operating system: password changes that rewrite headers
 * under fresh salts, slot and mount-point choice, keyfile data, random algorithm keys, and the
 * hidden-volume size limit read from a FAT outer volume's boot sector and first FAT. Each
 * operation reaches the others and the system queries through virtual calls, so a derived class
 * supplies mounted volumes, mount-point availability and the slot-to-mount-point mapping. No slot
 * state is kept: every slot query lists the mounted volumes anew.
 */
#include "core/CoreBase.h"

#include <cstring>
#include <set>

#include "core/CoreExceptions.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/File.h"
#include "platform/PlatformExceptions.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Bit 0 of the header flags: the volume belongs to an encrypted system drive.
        const uint32 SystemEncryptionHeaderFlag = 1;

        // Each header area is overwritten this many times under fresh salts,
        // so that the old header is gone from the medium, not merely replaced.
        const int HeaderOverwritePasses = 256;

        const size_t KeyfileSize = 64;

        // Assembles width bytes, least significant first, from the last byte down: bytes 00 02
        // with width 2 give 0x0200 = 512.
        uint64 ReadLittleEndian (const byte* data, size_t width)
        {
            uint64 value = 0;
            for (size_t i = width; i > 0; --i)
                value = (value << 8) | data[i - 1];
            return value;
        }

        // Compares only the text's own characters, not its terminator, so a label followed by
        // padding still matches.
        bool HasText (const byte* data, const char* text)
        {
            return std::memcmp (data, text, std::strlen (text)) == 0;
        }
    }

    void CoreBase::ChangePassword (SharedPtr<Volume> openVolume, SharedPtr<VolumePassword> newPassword, SharedPtr<KeyfileList> newKeyfiles,
        SharedPtr<Pkcs5Kdf> newPkcs5Kdf) const
    {
        // Refused only when both are missing; a password alone or keyfiles alone is enough, and a
        // null pointer counts as empty.
        if ((!newPassword || newPassword->Size() == 0) && (!newKeyfiles || newKeyfiles->empty()))
            throw PasswordEmpty (SRC_POS);

        // With no KDF given, the volume keeps the one its current header uses.
        if (!newPkcs5Kdf)
            newPkcs5Kdf = openVolume->GetHeader()->GetPkcs5Kdf();

        // Refused only for a hidden volume on a device whose header carries the system-encryption
        // flag.
        if ((openVolume->GetHeader()->GetFlags() & SystemEncryptionHeaderFlag) != 0 && openVolume->GetType() == VolumeType::Hidden
            && openVolume->GetPath().IsDevice())
            throw EncryptedSystemRequired (SRC_POS);

        RandomNumberGenerator::SetHash (newPkcs5Kdf->GetHash());

        SecureBuffer newSalt (VolumeHeader::SaltSize);
        SecureBuffer newHeaderKey (VolumeHeader::GetLargestSerializedKeySize());
        // Keyfiles are applied once; every pass derives from this same combined key, and only the
        // salt changes.
        const SharedPtr<VolumePassword> passwordKey = Keyfile::ApplyListToPassword (newKeyfiles, newPassword);

        bool backupHeader = false;
        // The first round rewrites the primary header; a second, with backupHeader true, rewrites
        // the backup where the layout has one.
        while (true)
        {
            for (int pass = 1; pass <= HeaderOverwritePasses; ++pass)
            {
                // Only the salt of the header that stays needs full quality.
                RandomNumberGenerator::GetData (newSalt, pass < HeaderOverwritePasses);
                // A full KDF run each pass: 256 derivations per header, 512 with a backup.
                newPkcs5Kdf->DeriveKey (newHeaderKey, *passwordKey, newSalt);
                openVolume->ReEncryptHeader (backupHeader, newSalt, newHeaderKey, newPkcs5Kdf);
                openVolume->GetFile()->Flush();
            }

            if (backupHeader || !openVolume->GetLayout()->HasBackupHeader())
                break;

            backupHeader = true;
        }
    }

    void CoreBase::ChangePassword (SharedPtr<VolumePath> path, bool preserveTimestamps, SharedPtr<VolumePassword> password,
        SharedPtr<KeyfileList> keyfiles, SharedPtr<VolumePassword> newPassword, SharedPtr<KeyfileList> newKeyfiles, SharedPtr<Pkcs5Kdf> newPkcs5Kdf) const
    {
        const SharedPtr<Volume> volume = OpenVolume (path, preserveTimestamps, password, keyfiles, VolumeProtection::None,
            SharedPtr<VolumePassword>(), SharedPtr<KeyfileList>(), false, VolumeType::Unknown, false, false);

        ChangePassword (volume, newPassword, newKeyfiles, newPkcs5Kdf);
    }

    void CoreBase::CoalesceSlotNumberAndMountPoint (MountOptions& options) const
    {
        // A mount point counts as given only when set and not an empty path.
        const bool mountPointGiven = options.MountPoint && !std::wstring (*options.MountPoint).empty();

        // A slot below the first, such as the default 0, means the caller left it open.
        const bool slotChosenHere = options.SlotNumber < GetFirstSlotNumber();
        if (slotChosenHere)
            options.SlotNumber = mountPointGiven ? MountPointToSlotNumber (*options.MountPoint) : GetFirstFreeSlotNumber();

        // Another mount may take the free slot found before it is checked
        // again: one chosen here then gives way to the next free one. A slot
        // that a default mount point names was asked for.
        const bool slotNamedByMountPoint = mountPointGiven && SlotNumberToMountPoint (options.SlotNumber) == *options.MountPoint;
        while (!IsSlotNumberAvailable (options.SlotNumber))
        {
            if (!slotChosenHere || slotNamedByMountPoint)
                throw VolumeSlotUnavailable (SRC_POS);
            // The search resumes above the slot found taken, so it only moves upward until a free
            // slot or the exception.
            options.SlotNumber = GetFirstFreeSlotNumber (options.SlotNumber + 1);
        }

        // With no filesystem, no mount point is invented; otherwise a missing one becomes the
        // slot's default.
        if (!options.NoFilesystem && !mountPointGiven)
            options.MountPoint.Reset (new DirectoryPath (SlotNumberToMountPoint (options.SlotNumber)));
    }

    void CoreBase::CreateKeyfile (const FilePath& keyfilePath) const
    {
        SecureBuffer keyfileData;
        GenerateKeyfileData (keyfileData);

        File keyfile;
        keyfile.Open (keyfilePath, File::FileOpenMode::CreateTruncateWriteOnly);
        keyfile.Write (keyfileData);
    }

    void CoreBase::GenerateKeyfileData (SecureBuffer& keyfileData) const
    {
        // The false argument gives full quality, as for the salt that stays after a password
        // change.
        keyfileData.Allocate (KeyfileSize);
        RandomNumberGenerator::GetData (keyfileData, false);
    }

    VolumeSlotNumber CoreBase::GetFirstFreeSlotNumber (VolumeSlotNumber startFrom) const
    {
        if (startFrom < GetFirstSlotNumber())
            startFrom = GetFirstSlotNumber();

        std::set<VolumeSlotNumber> usedSlotNumbers = GetClaimedSlotNumbers();
        for (const SharedPtr<VolumeInfo>& volume : GetMountedVolumes())
            usedSlotNumbers.insert (volume->SlotNumber);

        for (VolumeSlotNumber slotNumber = startFrom; slotNumber <= GetLastSlotNumber(); ++slotNumber)
        {
            // Free means unused and with an available default mount point: with slots 1 and 2
            // mounted, slot 3 is returned if its mount point is free.
            if (usedSlotNumbers.count (slotNumber) == 0 && IsMountPointAvailable (SlotNumberToMountPoint (slotNumber)))
                return slotNumber;
        }

        throw VolumeSlotUnavailable (SRC_POS);
    }

    // The boot sector comes from the outer volume, which anyone may have
    // written: a geometry that does not fit the volume is refused rather
    // than followed outside it.
    uint64 CoreBase::GetMaxHiddenVolumeSize (SharedPtr<Volume> outerVolume) const
    {
        // A sector below the header minimum is refused before any boot-sector offset is read.
        const uint64 sectorSize = outerVolume->GetSectorSize();
        if (sectorSize < VolumeHeader::MinSectorSize)
            throw ParameterIncorrect (SRC_POS);

        Buffer bootSectorBuffer (sectorSize);
        outerVolume->ReadSectors (bootSectorBuffer, 0);
        const byte* const bootSector = bootSectorBuffer.GetData();

        uint64 fatEntryBits;
        // The type label lies at byte 54 for FAT12/16 and byte 82 for FAT32; it fixes the entry
        // width.
        if (HasText (bootSector + 54, "FAT12"))
            fatEntryBits = 12;
        else if (HasText (bootSector + 54, "FAT16"))
            fatEntryBits = 16;
        else if (HasText (bootSector + 82, "FAT32"))
            fatEntryBits = 32;
        else
            throw ParameterIncorrect (SRC_POS);

        // Standard boot-sector fields: sectors per cluster (13), reserved sectors (14), sectors
        // per FAT (36 or 22), root entries of 32 bytes (17; FAT32 keeps its root in the data area)
        // and FAT count (16).
        const uint64 clusterSize = bootSector[13] * sectorSize;
        const uint64 fatOffset = ReadLittleEndian (bootSector + 14, 2) * sectorSize;
        const uint64 fatSize = (fatEntryBits == 32 ? ReadLittleEndian (bootSector + 36, 4) : ReadLittleEndian (bootSector + 22, 2)) * sectorSize;
        const uint64 rootDirectorySize = fatEntryBits == 32 ? 0 : ReadLittleEndian (bootSector + 17, 2) * 32;
        const uint64 dataAreaOffset = fatOffset + rootDirectorySize + bootSector[16] * fatSize;
        const uint64 volumeSize = outerVolume->GetSize();

        // A zero cluster size would divide by zero below, and areas past the volume's end would
        // send reads outside it.
        if (clusterSize == 0 || fatOffset + fatSize > volumeSize || dataAreaOffset > volumeSize)
            throw ParameterIncorrect (SRC_POS);

        // The last entry in use of the first FAT marks the last cluster in use.
        Buffer sector (sectorSize);
        // Walks the first FAT backward one sector at a time, from its last sector down to the one
        // at fatOffset.
        for (uint64 sectorEnd = fatOffset + fatSize; sectorEnd >= fatOffset + sectorSize; sectorEnd -= sectorSize)
        {
            const uint64 position = sectorEnd - sectorSize;
            outerVolume->ReadSectors (sector, position);

            // Words of 4 bytes are scanned from the sector's end; the first non-zero one holds the
            // last entry in use.
            for (uint64 wordOffset = sectorSize - 4; ; wordOffset -= 4)
            {
                if (ReadLittleEndian (sector.GetData() + wordOffset, 4) != 0)
                {
                    // Byte offset in the FAT times 8 over the entry width: a non-zero word at FAT
                    // byte 4000 of a FAT16 gives entry 2000.
                    const uint64 entryIndex = (position - fatOffset + wordOffset) * 8 / fatEntryBits;

                    uint64 available = volumeSize - dataAreaOffset;
                    if (available >= clusterSize)
                        available -= clusterSize;

                    // An entry beyond the clusters that fit leaves no room, so the result is 0.
                    if (entryIndex > available / clusterSize)
                        return 0;

                    // Volume 10,000,000 bytes, data area at 1,000,000, clusters of 4096: available
                    // is 9,000,000 minus one cluster, 8,995,904; entry 2000 takes 8,192,000,
                    // leaving 803,904.
                    return available - entryIndex * clusterSize;
                }

                if (wordOffset == 0)
                    break;
            }
        }

        return 0;
    }

    SharedPtr<VolumeInfo> CoreBase::GetMountedVolume (const VolumePath& volumePath) const
    {
        const VolumeInfoList volumes = GetMountedVolumes (volumePath);
        return volumes.empty() ? SharedPtr<VolumeInfo>() : volumes.front();
    }

    SharedPtr<VolumeInfo> CoreBase::GetMountedVolume (VolumeSlotNumber slot) const
    {
        for (const SharedPtr<VolumeInfo>& volume : GetMountedVolumes())
        {
            if (volume->SlotNumber == slot)
                return volume;
        }

        return SharedPtr<VolumeInfo>();
    }

    bool CoreBase::IsSlotNumberAvailable (VolumeSlotNumber slotNumber) const
    {
        if (!IsMountPointAvailable (SlotNumberToMountPoint (slotNumber)))
            return false;

        return !GetMountedVolume (slotNumber);
    }

    bool CoreBase::IsSlotNumberValid (VolumeSlotNumber slotNumber) const
    {
        return slotNumber >= GetFirstSlotNumber() && slotNumber <= GetLastSlotNumber();
    }

    bool CoreBase::IsVolumeMounted (const VolumePath& volumePath) const
    {
        return static_cast<bool> (GetMountedVolume (volumePath));
    }

    SharedPtr<Volume> CoreBase::OpenVolume (SharedPtr<VolumePath> volumePath, bool preserveTimestamps, SharedPtr<VolumePassword> password,
        SharedPtr<KeyfileList> keyfiles, VolumeProtection::Enum protection, SharedPtr<VolumePassword> protectionPassword,
        SharedPtr<KeyfileList> protectionKeyfiles, bool sharedAccessAllowed, VolumeType::Enum volumeType, bool useBackupHeaders,
        bool partitionInSystemEncryptionScope) const
    {
        SharedPtr<Volume> volume (new Volume);
        volume->Open (*volumePath, preserveTimestamps, password, keyfiles, protection, protectionPassword, protectionKeyfiles,
            sharedAccessAllowed, volumeType, useBackupHeaders, partitionInSystemEncryptionScope);
        return volume;
    }

    void CoreBase::RandomizeEncryptionAlgorithmKey (SharedPtr<EncryptionAlgorithm> encryptionAlgorithm) const
    {
        SecureBuffer algorithmKey (encryptionAlgorithm->GetKeySize());
        RandomNumberGenerator::GetData (algorithmKey, false);
        encryptionAlgorithm->SetKey (algorithmKey);

        const SharedPtr<EncryptionMode> mode = encryptionAlgorithm->GetMode();
        SecureBuffer modeKey (mode->GetKeySize());
        RandomNumberGenerator::GetData (modeKey, false);
        mode->SetKey (modeKey);
    }

    void CoreBase::ReEncryptVolumeHeaderWithNewSalt (const BufferPtr& newHeaderBuffer, SharedPtr<VolumeHeader> header,
        SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles) const
    {
        const SharedPtr<Pkcs5Kdf> pkcs5Kdf = header->GetPkcs5Kdf();
        RandomNumberGenerator::SetHash (pkcs5Kdf->GetHash());

        SecureBuffer newSalt (VolumeHeader::SaltSize);
        SecureBuffer newHeaderKey (VolumeHeader::GetLargestSerializedKeySize());
        // One full-quality salt and a single encryption, unlike the 256 passes of ChangePassword.
        RandomNumberGenerator::GetData (newSalt, false);

        const SharedPtr<VolumePassword> passwordKey = Keyfile::ApplyListToPassword (keyfiles, password);
        pkcs5Kdf->DeriveKey (newHeaderKey, *passwordKey, newSalt);

        header->EncryptNew (newHeaderBuffer, newSalt, newHeaderKey, pkcs5Kdf);
    }
}
