#ifndef VARNHOLDE_VOLUME_VOLUME_H
#define VARNHOLDE_VOLUME_VOLUME_H

#include <atomic>

#include "platform/Buffer.h"
#include "platform/File.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "volume/EncryptionAlgorithm.h"
#include "volume/EncryptionMode.h"
#include "volume/Keyfile.h"
#include "volume/Pkcs5Kdf.h"
#include "volume/VolumeHeader.h"
#include "volume/VolumeLayout.h"
#include "volume/VolumePassword.h"
#include "volume/VolumePath.h"
#include "volume/VolumeProtection.h"
#include "volume/VolumeType.h"

namespace Varnholde
{
    // One opened volume: its host (container file or device), the header
    // that opened with the password and the layout it was found in, and the
    // keyed algorithm of its data area.
    //
    // Sector I/O addresses the data area; the host offset is the data
    // offset plus the data-area offset, and the sector number handed to the
    // algorithm is the host offset over the sector size (stored volumes
    // depend on this numbering).
    //
    // Open, Close and ReEncryptHeader run on one thread and use the host's
    // file position. ReadSectors and WriteSectors may run on any number of
    // threads at once: they only read the keyed algorithm, reach the host
    // only through positional I/O, and keep their counters and the
    // protection flag in atomics.
    class Volume
    {
    public:
        Volume ();
        Volume (const Volume&) = delete;
        Volume& operator= (const Volume&) = delete;
        virtual ~Volume ();

        // Opens the host read-only for read-only protection, else for
        // reading and writing; a host that is busy (EAGAIN) is
        // VolumeHostInUse unless shared access is allowed.
        void Open (const VolumePath& volumePath, bool preserveTimestamps, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
            VolumeProtection::Enum protection = VolumeProtection::None, SharedPtr<VolumePassword> protectionPassword = SharedPtr<VolumePassword>(),
            SharedPtr<KeyfileList> protectionKeyfiles = SharedPtr<KeyfileList>(), bool sharedAccessAllowed = false,
            VolumeType::Enum volumeType = VolumeType::Unknown, bool useBackupHeaders = false, bool partitionInSystemEncryptionScope = false);
        // Tries the layouts of the volume type in turn with the password and
        // keyfiles. When none opens, the error says what may be wrong
        // (password, keyfiles, keyboard layout, mount options). Whatever
        // fails leaves the volume closed.
        void Open (SharedPtr<File> volumeFile, SharedPtr<VolumePassword> password, SharedPtr<KeyfileList> keyfiles,
            VolumeProtection::Enum protection = VolumeProtection::None, SharedPtr<VolumePassword> protectionPassword = SharedPtr<VolumePassword>(),
            SharedPtr<KeyfileList> protectionKeyfiles = SharedPtr<KeyfileList>(), VolumeType::Enum volumeType = VolumeType::Unknown,
            bool useBackupHeaders = false, bool partitionInSystemEncryptionScope = false);
        // Releases the host; NotInitialized when it is not open.
        void Close ();
        // Opens a volume's host as the program's writers of headers do: with
        // the exclusive lock that a mounted volume's server keeps on its
        // host. A host that another holds so is VolumeHostInUse.
        static void OpenHostExclusively (File& host, const FilesystemPath& path, File::FileOpenMode::Enum mode, File::FileOpenFlags::Enum flags);

        // Whole sectors at a data-area offset, decrypted in the caller's
        // buffer. Not bounded by the data size (callers keep to it); a read
        // past the end of the host is MissingVolumeData.
        void ReadSectors (const BufferPtr& buffer, uint64 byteOffset);
        // Whole sectors inside the data area; the caller's buffer stays
        // plain. Refused on a read-only volume, and with hidden-volume
        // protection where the write would reach the hidden volume: then
        // nothing is written and every later write is refused too.
        void WriteSectors (const ConstBufferPtr& buffer, uint64 byteOffset);
        // The same, encrypting in the caller's buffer: it holds ciphertext
        // once the checks have passed, whether or not the host took it. For
        // a caller whose plaintext is spent, with no copy of it left behind.
        struct InPlace { };
        void WriteSectors (const BufferPtr& buffer, uint64 byteOffset, InPlace);
        // Writes the header anew under a new salt and header key over the
        // primary or the backup header.
        void ReEncryptHeader (bool backupHeader, const ConstBufferPtr& newSalt, const ConstBufferPtr& newHeaderKey, SharedPtr<Pkcs5Kdf> newPkcs5Kdf);

        SharedPtr<EncryptionAlgorithm> GetEncryptionAlgorithm () const { return Algorithm; }
        SharedPtr<EncryptionMode> GetEncryptionMode () const;
        SharedPtr<File> GetFile () const { return VolumeFile; }
        SharedPtr<VolumeHeader> GetHeader () const { return Header; }
        uint64 GetHostSize () const { return VolumeHostSize; }
        SharedPtr<VolumeLayout> GetLayout () const { return Layout; }
        VolumePath GetPath () const;
        VolumeProtection::Enum GetProtectionType () const { return Protection; }
        uint32 GetSectorSize () const { return SectorSize; }
        uint64 GetDataOffset () const { return VolumeDataOffset; }
        uint64 GetSize () const { return VolumeDataSize; }
        uint64 GetTopWriteOffset () const { return TopWriteOffset.load(); }
        uint64 GetTotalDataRead () const { return TotalDataRead.load(); }
        uint64 GetTotalDataWritten () const { return TotalDataWritten.load(); }
        VolumeType::Enum GetType () const { return Type; }
        bool IsHiddenVolumeProtectionTriggered () const { return HiddenVolumeProtectionTriggered.load(); }
        bool IsInSystemEncryptionScope () const { return SystemEncryption; }

    protected:
        // Sets the triggered flag and throws VolumeProtected when a write
        // would reach the protected range.
        void CheckProtectedRange (uint64 writeHostOffset, uint64 writeLength);
        // Whether the drive holding the host partition carries the mark of
        // an encrypted system drive in its first sector; false whenever
        // that cannot be found out.
        bool IsOnEncryptedSystemDrive () const;
        // Opens the hidden volume to protect and takes its place in the host.
        void SetProtectedRange (SharedPtr<VolumePassword> protectionPassword, SharedPtr<KeyfileList> protectionKeyfiles, bool useBackupHeaders);

        SharedPtr<EncryptionAlgorithm> Algorithm;
        SharedPtr<VolumeHeader> Header;
        std::atomic<bool> HiddenVolumeProtectionTriggered;
        SharedPtr<VolumeLayout> Layout;
        uint64 ProtectedRangeStart;
        uint64 ProtectedRangeEnd;
        VolumeProtection::Enum Protection;
        uint32 SectorSize;
        bool SystemEncryption;
        VolumeType::Enum Type;
        SharedPtr<File> VolumeFile;
        uint64 VolumeHostSize;
        uint64 VolumeDataOffset;
        uint64 VolumeDataSize;
        std::atomic<uint64> TopWriteOffset;
        std::atomic<uint64> TotalDataRead;
        std::atomic<uint64> TotalDataWritten;
    };
}

#endif
