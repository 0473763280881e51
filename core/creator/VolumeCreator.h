#ifndef VARNHOLDE_CORE_CREATOR_VOLUMECREATOR_H
#define VARNHOLDE_CORE_CREATOR_VOLUMECREATOR_H

#include <atomic>

#include "core/CoreBase.h"
#include "core/creator/VolumeCreationOptions.h"
#include "platform/Buffer.h"
#include "platform/Exception.h"
#include "platform/File.h"
#include "platform/PlatformBase.h"
#include "platform/SharedPtr.h"
#include "platform/SharedVal.h"
#include "platform/Thread.h"
#include "volume/VolumeLayout.h"
#include "volume/VolumePassword.h"

namespace Varnholde
{
    // Makes a new volume: a normal one in a new container file or on a
    // device, or a hidden one inside an existing outer volume, with the
    // second-generation layout. CreateVolume checks the request and makes
    // the keys and headers on the caller's thread, then a creation thread of
    // its own lays a FAT filesystem over the data area or fills it with
    // encrypted random bytes, and writes the headers last, so that a volume
    // whose creation did not end never opens.
    //
    //     VolumeCreator creator (core);
    //     creator.CreateVolume (options);
    //     while (creator.GetProgressInfo().CreationInProgress)
    //         ...                          // show SizeDone of options->Size
    //     creator.CheckResult();
    //
    // Once CreateVolume has returned, the owner's thread may call
    // GetProgressInfo and Abort at any time; CheckResult means something
    // once CreationInProgress was seen false.
    class VolumeCreator
    {
    public:
        struct ProgressInfo
        {
            bool CreationInProgress;
            uint64 SizeDone;        // bytes of the data area written; options->Size when done
        };

        // The core changes a device's owner for the open and draws the keys
        // that make unwritten areas random; it must outlive the creator.
        explicit VolumeCreator (CoreBase& core);
        VolumeCreator (const VolumeCreator&) = delete;
        VolumeCreator& operator= (const VolumeCreator&) = delete;
        // A creation thread still running is stopped and waited for: it
        // works on this object to its last step.
        virtual ~VolumeCreator ();

        // Stops the creation thread after the block it is writing; no backup
        // header is written, and CheckResult throws UserAbort.
        void Abort () { StopRequested = true; }
        // Throws what ended the creation thread, with its own class.
        void CheckResult ();
        // After a creation that failed or was stopped once its thread ran:
        // removes the container file this creator made, or else overwrites
        // the headers of the new volume with random bytes, so that nothing
        // unfinished opens as a volume. The thread must have ended. A mount
        // of the new volume that is being taken down (the one for its
        // filesystem) holds the host until its server has ended: that is
        // waited for, up to HostReleaseTimeoutMs (VolumeHostInUse after it).
        void DiscardUnfinishedVolume ();
        // Returns once the creation thread runs; once per creator. Writes
        // options->SectorSize. A failure here starts no thread and leaves
        // the host as it was: a new container file is removed again, an
        // existing one is written only by the thread.
        void CreateVolume (SharedPtr<VolumeCreationOptions> options);
        ProgressInfo GetProgressInfo () const;
        // Whether CreateVolume made the container file, which is then the
        // creator's to remove.
        bool HasCreatedHostFile () const { return !CreatedHostFile.IsEmpty(); }
        // Whether the host holds the new volume's headers, so that it opens
        // with the password given; a discard takes them away again.
        bool HasWrittenHeaders () const { return HeadersWritten; }

        // The data area is encrypted and written in blocks of this size.
        static constexpr size_t DataBlockSize = 256 * 1024;
        // How long a discard waits for another holder of the host to let go.
        static constexpr int HostReleaseTimeoutMs = 10000;

    protected:
        // A hidden volume whose password and keyfiles open the outer volume
        // could never be reached: the outer one opens first.
        // HiddenVolumeCredentialsOpenOuterVolume when they open its header
        // or its embedded backup.
        void CheckOuterVolumeStaysClosed () const;
        // Creates the container file exclusively and opens it.
        void CreateHostFile (const VolumePath& path);
        // Random data key and XTS key, one after the other.
        void CreateMasterKey (const EncryptionAlgorithm& algorithm);
        // Under a key derived from the password; the creation thread writes
        // it last, so that an unfinished volume never opens.
        void CreatePrimaryHeader (const VolumeCreationOptions& options);
        void CreationThread ();
        // Encrypts the block in place as the data units at WriteOffset,
        // writes it there and counts it done.
        void EncryptAndWriteDataBlock (const BufferPtr& block);
        // Random-looking bytes from WriteOffset up to the host offset end,
        // until a stop is requested.
        void FillDataArea (uint64 end);
        // Whether the volume lies whole in its host and leaves a data area:
        // in sectors of the host, a hidden one in the room of the outer
        // volume, a normal one within its device.
        bool FitsHost (const VolumeCreationOptions& options) const;
        // The FAT metadata at the start of the data area.
        void FormatFat (uint64 dataSize);
        // The device's own; a file's is the smallest.
        uint32 GetHostSectorSize (const VolumePath& path) const;
        // Host offset of a layout offset: from the end of the host when negative.
        uint64 GetHostOffset (int layoutOffset) const;
        // Opens the host; a device is handed to the user for the moment
        // when only an administrator could open it.
        void OpenHost (const VolumePath& path, File::FileOpenMode::Enum mode);
        // Opens the host for writing once no other process holds its lock,
        // waiting up to HostReleaseTimeoutMs.
        void OpenReleasedHost (const VolumePath& path);
        // A new container file, unless the user agreed to replace the
        // existing one; a device or a hidden volume's host as it is.
        void OpenOrCreateHost (const VolumeCreationOptions& options);
        void RemoveCreatedHostFile ();
        // Keys the algorithm for the data area with the master key.
        void SetDataAreaKey (EncryptionAlgorithm& algorithm);
        void StartCreationThread (SharedPtr<VolumeCreationOptions> options);
        void WriteBackupHeader ();
        // The primary header and, for a normal volume, random bytes behind it.
        void WritePrimaryHeader ();

        CoreBase& WorkingCore;
        std::atomic<bool> StopRequested;
        uint64 DataAreaStart;
        uint64 HostLength;
        SharedPtr<VolumeCreationOptions> Options;
        SharedPtr<Exception> RecordedException;
        SharedPtr<VolumeLayout> Layout;
        SharedPtr<File> HostFile;
        SharedVal<uint64> SizeDone;
        uint64 WriteOffset;
        std::atomic<bool> CreationInProgress;
        std::atomic<bool> HeadersWritten;
        SecureBuffer HeaderKey;
        SharedPtr<VolumePassword> AppliedPassword;
        SecureBuffer MasterKey;
        SharedPtr<Thread> Worker;
        SecureBuffer PrimaryHeader;
        VolumePath CreatedHostFile;             // empty: the host was not made here
    };
}

#endif
