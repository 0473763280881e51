/*
 * Builds a new encrypted volume in two stages. CreateVolume, on the caller's thread, opens or
 * exclusively creates the host, checks that the request fits it, and makes the master key, the
 * primary header and the data-area key. StartCreationThread then hands the shared options to
 * CreationThread. That thread writes FAT metadata and fill blocks through EncryptAndWriteDataBlock
 * at the advancing WriteOffset, and writes the backup and primary headers last. The owner polls
 * the atomic flags and SizeDone; a thread failure is kept in RecordedException for CheckResult,
 * and DiscardUnfinishedVolume undoes a host left without a finished volume.
 */
#include "core/creator/VolumeCreator.h"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "core/CoreExceptions.h"
#include "core/creator/FatFormatter.h"
#include "core/creator/VolumeCreationLimits.h"
#include "core/system/RandomNumberGenerator.h"
#include "platform/ExceptionBoundary.h"
#include "platform/Functor.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "volume/EncryptionModeXTS.h"
#include "volume/EncryptionSelfTest.h"
#include "volume/Keyfile.h"
#include "volume/Volume.h"
#include "volume/VolumeExceptions.h"
#include "volume/VolumeHeader.h"

namespace Varnholde
{
    namespace
    {
        // Encryption data-unit size: EncryptAndWriteDataBlock numbers units as WriteOffset / 512,
        // so a block at host offset 131072 starts at unit 256.
        const size_t DataUnitSize = 512;
        // Pause between open attempts in OpenReleasedHost; with HostReleaseTimeoutMs at 10000 that
        // is about 200 tries.
        const int HostReleasePollMs = 50;
    }

    VolumeCreator::VolumeCreator (CoreBase& core)
        : WorkingCore (core), StopRequested (false), DataAreaStart (0), HostLength (0), SizeDone (0), WriteOffset (0), CreationInProgress (false), HeadersWritten (false)
    {
    }

    VolumeCreator::~VolumeCreator ()
    {
        // Worker is set only once a thread was started, so a creator whose CreateVolume failed
        // early joins nothing.
        if (Worker)
        {
            // The thread checks StopRequested between blocks, so the join waits for the block
            // being written and the thread's closing steps.
            StopRequested = true;
            Worker->Join();
        }
    }

    void VolumeCreator::CheckResult ()
    {
        // With no recorded exception, as after success or before any thread ran, this returns
        // without effect.
        if (RecordedException)
            RecordedException->Throw();
    }

    void VolumeCreator::CreateVolume (SharedPtr<VolumeCreationOptions> options)
    {
        // Before the host is opened: any type but hidden would create or
        // truncate it.
        if (options->Type != VolumeType::Normal && options->Type != VolumeType::Hidden)
            throw ParameterIncorrect (SRC_POS);

        // The self-test runs before the host is opened, so a failing cipher throws with no file
        // created or touched.
        EncryptionSelfTest::TestAll();

        // Keyfiles are read before the host is touched: a missing one
        // leaves an existing target as it was.
        AppliedPassword = Keyfile::ApplyListToPassword (options->Keyfiles, options->Password);
        OpenOrCreateHost (*options);

        try
        {
            // The sector size is written back into the shared options, where FitsHost, the header
            // and the FAT formatter read it.
            options->SectorSize = GetHostSectorSize (options->Path);

            if (options->Type == VolumeType::Hidden)
                Layout.Reset (new VolumeLayoutV2Hidden);
            else
                Layout.Reset (new VolumeLayoutV2Normal);

            // FitsHost reads HostLength as OpenHost set it: the real length of a device or outer
            // host, and zero for a file just created.
            if (!FitsHost (*options))
                throw ParameterIncorrect (SRC_POS);

            // For a hidden volume, only a PasswordException from both header copies lets creation
            // go on.
            if (options->Type == VolumeType::Hidden)
                CheckOuterVolumeStaysClosed();

            // The container file's length is set by the creation thread,
            // when writing begins; the backup header counts from its end.
            if (!options->Path.IsDevice() && options->Type == VolumeType::Normal)
                HostLength = options->Size;

            // The master key must exist before CreatePrimaryHeader copies it into the header as
            // the data key, and SetDataAreaKey rekeys the shared algorithm only after the header
            // is made.
            CreateMasterKey (*options->EncryptionAlgorithm);
            CreatePrimaryHeader (*options);
            SetDataAreaKey (*options->EncryptionAlgorithm);
            StartCreationThread (options);
        }
        catch (...)
        {
            // StartCreationThread sets this flag before starting the thread, so a failed start
            // would otherwise leave GetProgressInfo reporting a creation that never runs.
            CreationInProgress = false;
            HostFile.Reset();
            // The host is closed first, and only a file this creator made is unlinked, so an
            // existing host stays as it was.
            RemoveCreatedHostFile();
            throw;
        }
    }

    void VolumeCreator::CheckOuterVolumeStaysClosed () const
    {
        // Tries the primary header (false), then the embedded backup (true).
        for (const bool backupHeaders : { false, true })
        {
            try
            {
                Volume outerVolume;
                outerVolume.Open (HostFile, AppliedPassword, SharedPtr<KeyfileList>(), VolumeProtection::None, SharedPtr<VolumePassword>(),
                    SharedPtr<KeyfileList>(), VolumeType::Normal, backupHeaders, false);
            }
            catch (const PasswordException&)
            {
                // This copy refused the credentials: try the next one, or finish once both refused
                // them.
                continue;
            }
            // Reached only when Open succeeded, that is, when these credentials open the outer
            // volume. Any exception other than PasswordException also leaves the loop and ends
            // creation.
            throw HiddenVolumeCredentialsOpenOuterVolume (SRC_POS);
        }
    }

    void VolumeCreator::OpenOrCreateHost (const VolumeCreationOptions& options)
    {
        // A hidden volume's host must already hold the outer volume, and ReplaceExistingFile opens
        // the existing file, which the creation thread later truncates; only the remaining case
        // makes a new file.
        if (options.Path.IsDevice() || options.Type == VolumeType::Hidden || options.ReplaceExistingFile)
            OpenHost (options.Path, File::FileOpenMode::ExistingReadWrite);
        else
            CreateHostFile (options.Path);
    }

    uint32 VolumeCreator::GetHostSectorSize (const VolumePath& path) const
    {
        // A container file gets VolumeHeader::MinSectorSize, whatever the filesystem beneath it
        // uses.
        if (!path.IsDevice())
            return VolumeHeader::MinSectorSize;

        const uint32 sectorSize = HostFile->GetDeviceSectorSize();
        // A device sector size the header cannot record throws UnsupportedSectorSize before any
        // key is made.
        if (!VolumeHeader::IsValidSectorSize (sectorSize))
            throw UnsupportedSectorSize (SRC_POS);
        return sectorSize;
    }

    bool VolumeCreator::FitsHost (const VolumeCreationOptions& options) const
    {
        // With 512-byte sectors, a size of 1000000 fails (1000000 % 512 = 64); the layout must
        // also leave a nonzero data area.
        if (options.Size % options.SectorSize != 0 || Layout->GetMaxDataSize (options.Size) == 0)
            return false;

        // A hidden one lies between the outer volume's header areas, whose
        // offset would otherwise wrap around.
        if (options.Type == VolumeType::Hidden)
            return HostLength >= VolumeCreationLimits::MinHiddenVolumeHostSize && options.Size <= HostLength - 4 * Layout->GetHeaderSize();

        // A device must be at least the requested size; a file always passes here, because
        // CreationThread sets its length to options.Size.
        return !options.Path.IsDevice() || options.Size <= HostLength;
    }

    void VolumeCreator::CreateMasterKey (const EncryptionAlgorithm& algorithm)
    {
        // Twice the cipher key size: for a 32-byte key, 64 bytes, the first 32 for the data key
        // and the next 32 for XTS, as SetDataAreaKey splits them.
        MasterKey.Allocate (2 * algorithm.GetKeySize());
        RandomNumberGenerator::GetData (MasterKey, false);
    }

    void VolumeCreator::CreatePrimaryHeader (const VolumeCreationOptions& options)
    {
        const uint64 headerSize = Layout->GetHeaderSize();

        VolumeHeaderCreationOptions headerOptions;
        headerOptions.EncryptionAlgorithm = options.EncryptionAlgorithm;
        headerOptions.Kdf = options.VolumeHeaderKdf;
        headerOptions.Type = options.Type;
        headerOptions.SectorSize = options.SectorSize;
        // A hidden volume ends just before the host's last 2 × headerSize bytes: say HostLength
        // 100 MiB, headers 128 KiB and Size 20 MiB give a start of 100 MiB − 256 KiB − 20 MiB. A
        // normal volume's data begins after its primary and hidden-header areas.
        headerOptions.VolumeDataStart = options.Type == VolumeType::Hidden ? HostLength - 2 * headerSize - options.Size : 2 * headerSize;
        // The recorded size is what the layout leaves of options.Size once header areas are taken,
        // not options.Size itself.
        headerOptions.VolumeDataSize = Layout->GetMaxDataSize (options.Size);
        headerOptions.DataKey = MasterKey;

        SecureBuffer salt (VolumeHeader::SaltSize);
        RandomNumberGenerator::GetData (salt, false);
        headerOptions.Salt = salt;

        // Sized for the largest key any header serialisation needs, and kept so WriteBackupHeader
        // can derive into the same buffer.
        HeaderKey.Allocate (VolumeHeader::GetLargestSerializedKeySize());
        options.VolumeHeaderKdf->DeriveKey (HeaderKey, *AppliedPassword, salt);
        headerOptions.HeaderKey = HeaderKey;

        PrimaryHeader.Allocate (headerSize);
        // Held in memory until the creation thread writes it last.
        Layout->GetHeader()->Create (PrimaryHeader, headerOptions);
    }

    void VolumeCreator::SetDataAreaKey (EncryptionAlgorithm& algorithm)
    {
        const size_t keySize = algorithm.GetKeySize();
        // Bytes [0, keySize) key the cipher and [keySize, 2 × keySize) key the XTS mode;
        // EncryptAndWriteDataBlock later uses this algorithm through the shared options.
        algorithm.SetKey (MasterKey.GetRange (0, keySize));
        SharedPtr<EncryptionMode> mode (new EncryptionModeXTS);
        mode->SetKey (MasterKey.GetRange (keySize, keySize));
        algorithm.SetMode (mode);
    }

    void VolumeCreator::StartCreationThread (SharedPtr<VolumeCreationOptions> options)
    {
        class ThreadFunctor : public Functor
        {
        public:
            // Holds a plain pointer, so the creator must outlive the thread; the destructor's join
            // provides that.
            explicit ThreadFunctor (VolumeCreator* creator) : Creator (creator) { }
            void operator() () override { Creator->CreationThread(); }

        private:
            VolumeCreator* Creator;
        };

        // Set before the thread starts, so the thread reads them as they are and GetProgressInfo
        // reports a creation in progress as soon as CreateVolume returns.
        Options = options;
        StopRequested = false;
        CreationInProgress = true;

        SharedPtr<Thread> worker (new Thread);
        worker->Start (new ThreadFunctor (this));
        // Assigned only after Start succeeded; if Start throws, the destructor has no thread to
        // join.
        Worker = worker;
    }

    void VolumeCreator::CreationThread ()
    {
        try
        {
            // The same HostLength the headers were built from, so the data size and offset agree
            // with them.
            const uint64 dataSize = Layout->GetDataSize (HostLength);
            if (dataSize == 0)
                throw ParameterIncorrect (SRC_POS);

            // DataAreaStart stays fixed while WriteOffset advances, so SizeDone can count
            // WriteOffset − DataAreaStart.
            DataAreaStart = WriteOffset = Layout->GetDataOffset (HostLength);

            // Writing begins: a container file loses what it held and gets
            // its full length, so that the backup header lands at its end
            // also when the data area is left unwritten. The file stays sparse.
            if (!Options->Path.IsDevice() && Options->Type == VolumeType::Normal
                && (ftruncate (HostFile->GetDescriptor(), 0) == -1
                    || ftruncate (HostFile->GetDescriptor(), static_cast<off_t> (Options->Size)) == -1))
                throw SystemException (SRC_POS, HostFile->GetPath());

            // FAT metadata goes first from DataAreaStart; WriteOffset then stands just past it,
            // where the fill carries on.
            if (Options->Filesystem == CreatedFilesystemType::FAT)
            {
                if (!VolumeCreationLimits::IsFatDataSizeValid (dataSize, Options->SectorSize))
                    throw ParameterIncorrect (SRC_POS);

                FormatFat (dataSize);
            }

            // A quick creation leaves the rest of the data area as the host held it: sparse zeros
            // in a new file, and the old contents on a device.
            if (!Options->Quick)
                FillDataArea (DataAreaStart + dataSize);

            // A stop during formatting or filling ends here, with no header written.
            if (StopRequested)
                throw UserAbort (SRC_POS);

            // Set to the full size before the headers, so a quick creation also reports
            // completion.
            SizeDone.Set (Options->Size);
            WriteBackupHeader();
            WritePrimaryHeader();
            HostFile->Flush();
            // Set only after the flush, so HasWrittenHeaders implies the headers reached the host.
            HeadersWritten = true;
        }
        catch (...)
        {
            // Any failure, UserAbort included, is kept with its own class for CheckResult instead
            // of escaping the thread.
            RecordedException.Reset (ExceptionBoundary::CaptureCurrent (SRC_POS));
        }

        // Closed before the flag clears, so DiscardUnfinishedVolume can reopen the host once the
        // owner sees the creation ended.
        HostFile.Reset();
        // Last: the owner may destroy the creator as soon as it sees this.
        CreationInProgress = false;
    }

    void VolumeCreator::EncryptAndWriteDataBlock (const BufferPtr& block)
    {
        // Encrypts in place in the caller's buffer; the first unit is the host offset in 512-byte
        // units, the same whether the block came from the formatter or the fill.
        Options->EncryptionAlgorithm->EncryptSectors (block.GetData(), WriteOffset / DataUnitSize, block.Size() / DataUnitSize, DataUnitSize);
        HostFile->WriteAt (block, WriteOffset);
        // WriteOffset and SizeDone only grow; a chunk shorter than DataBlockSize advances them by
        // its own size.
        WriteOffset += block.Size();
        SizeDone.Set (WriteOffset - DataAreaStart);
    }

    void VolumeCreator::FillDataArea (uint64 end)
    {
        // Zeros encrypted under a key nobody keeps: indistinguishable from data.
        WorkingCore.RandomizeEncryptionAlgorithmKey (Options->EncryptionAlgorithm);

        // One buffer is reused, and zeroed each time because encryption left the previous
        // ciphertext in it.
        SecureBuffer block (DataBlockSize);
        while (!StopRequested && WriteOffset < end)
        {
            // The last chunk is cut to what remains: with 100000 bytes left, a 100000-byte range
            // of the block is written.
            const size_t chunk = static_cast<size_t> (std::min<uint64> (DataBlockSize, end - WriteOffset));
            block.Zero();
            EncryptAndWriteDataBlock (block.GetRange (0, chunk));
        }
    }

    void VolumeCreator::FormatFat (uint64 dataSize)
    {
        // Collects the formatter's sectors into blocks, encrypted with the
        // volume's data key.
        class WriteSectorCallback : public FatFormatter::WriteSectorCallback
        {
        public:
            explicit WriteSectorCallback (VolumeCreator* creator) : Creator (creator), BlockBuffer (DataBlockSize), FillPosition (0) { }

            bool operator() (const BufferPtr& sector) override
            {
                // Sectors are appended in order; the block fills exactly only if the sector size
                // divides DataBlockSize, as 512 and 4096 divide 262144.
                BlockBuffer.GetRange (FillPosition, sector.Size()).CopyFrom (sector);
                FillPosition += sector.Size();

                if (FillPosition == BlockBuffer.Size())
                    WriteCollected();

                // Returns false once a stop is requested, as the formatter's answer to each
                // sector.
                return !Creator->StopRequested;
            }

            void WriteCollected ()
            {
                // Nothing is collected when the last sector completed a whole block, so no empty
                // write is made.
                if (FillPosition == 0)
                    return;

                Creator->EncryptAndWriteDataBlock (BlockBuffer.GetRange (0, FillPosition));
                FillPosition = 0;
            }

        private:
            VolumeCreator* Creator;
            SecureBuffer BlockBuffer;
            size_t FillPosition;
        };

        WriteSectorCallback writeSector (this);
        FatFormatter::Format (writeSector, dataSize, Options->FilesystemClusterSize, Options->SectorSize);
        // The formatter's last sectors may not fill a block; this writes what remains.
        writeSector.WriteCollected();
    }

    uint64 VolumeCreator::GetHostOffset (int layoutOffset) const
    {
        // A negative offset counts back from HostLength: −131072 on a 10485760-byte host gives
        // 10354688. Negating in int64 keeps the most negative int from overflowing.
        return layoutOffset >= 0 ? static_cast<uint64> (layoutOffset) : HostLength - static_cast<uint64> (-static_cast<int64> (layoutOffset));
    }

    VolumeCreator::ProgressInfo VolumeCreator::GetProgressInfo () const
    {
        ProgressInfo progress;
        // The flag first: once it is false, SizeDone is final.
        progress.CreationInProgress = CreationInProgress;
        progress.SizeDone = SizeDone.Get();
        return progress;
    }

    void VolumeCreator::CreateHostFile (const VolumePath& path)
    {
        // Exclusively: a file that appeared meanwhile is someone else's.
        const int descriptor = open (std::string (FilesystemPath (path)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // An existing path fails here with EEXIST before anything is recorded, so that file is
        // never removed as this creator's.
        if (descriptor == -1)
            throw SystemException (SRC_POS, FilesystemPath (path));
        // This descriptor only creates the file; OpenHost reopens it with its exclusive open.
        close (descriptor);
        // Recorded before the open, so a failed open below removes the file again.
        CreatedHostFile = path;

        try
        {
            OpenHost (path, File::FileOpenMode::ExistingReadWrite);
        }
        catch (...)
        {
            RemoveCreatedHostFile();
            throw;
        }
    }

    void VolumeCreator::RemoveCreatedHostFile ()
    {
        // Nothing to remove when the host was not made here or was already removed; the path is
        // cleared after the first removal.
        if (CreatedHostFile.IsEmpty())
            return;

        unlink (std::string (FilesystemPath (CreatedHostFile)).c_str());
        CreatedHostFile = VolumePath();
    }

    void VolumeCreator::DiscardUnfinishedVolume ()
    {
        // A file this creator made is removed whole, and nothing else is written.
        if (!CreatedHostFile.IsEmpty())
        {
            RemoveCreatedHostFile();
            return;
        }

        // An existing host keeps what was written, but no header that would
        // open it as a volume.
        OpenReleasedHost (Options->Path);
        // Needs Options, so the thread must have been started. The noise is one header long and
        // drawn at most PoolSize bytes at a time, the last range taking the remainder.
        SecureBuffer noise (Layout->GetHeaderSize());
        for (size_t offset = 0; offset < noise.Size(); offset += RandomNumberGenerator::PoolSize)
            RandomNumberGenerator::GetData (noise.GetRange (offset, std::min<size_t> (RandomNumberGenerator::PoolSize, noise.Size() - offset)), true);
        // The same noise covers the primary and backup header positions; negative layout offsets
        // count from the host's end.
        HostFile->WriteAt (noise, GetHostOffset (Layout->GetHeaderOffset()));
        HostFile->WriteAt (noise, GetHostOffset (Layout->GetBackupHeaderOffset()));
        HostFile->Flush();
        HostFile.Reset();
        HeadersWritten = false;
    }

    void VolumeCreator::OpenReleasedHost (const VolumePath& path)
    {
        // The deadline is on the steady clock, so a change of system time neither shortens nor
        // lengthens the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (HostReleaseTimeoutMs);
        for (;;)
        {
            try
            {
                OpenHost (path, File::FileOpenMode::ExistingReadWrite);
                return;
            }
            catch (const VolumeHostInUse&)
            {
                // Past the deadline the last VolumeHostInUse is rethrown; any other failure has
                // already left the loop without a retry.
                if (std::chrono::steady_clock::now() >= deadline)
                    throw;
            }
            Thread::Sleep (HostReleasePollMs);
        }
    }

    void VolumeCreator::OpenHost (const VolumePath& path, File::FileOpenMode::Enum mode)
    {
        // Opened as the user who creates: a device the user may not write is
        // refused by the open, never lent (a node held for a moment could be
        // held for ever).
        try
        {
            // A host that a mount or another writer holds is not written.
            HostFile.Reset (new File);
            Volume::OpenHostExclusively (*HostFile, path, mode, File::FileOpenFlags::NoFlags);
            // Updated only on a successful open; FitsHost, the layout sizes and GetHostOffset all
            // read it.
            HostLength = HostFile->Length();
        }
        catch (...)
        {
            // A failed open leaves no HostFile, so no later step sees a half-opened host.
            HostFile.Reset();
            throw;
        }
    }

    void VolumeCreator::WriteBackupHeader ()
    {
        const SharedPtr<VolumeHeader> header = Layout->GetHeader();
        const uint64 headerSize = Layout->GetHeaderSize();

        SecureBuffer headerBuffer (headerSize);
        SecureBuffer salt (VolumeHeader::SaltSize);
        // A fresh salt, so the backup is encrypted under a different derived key than the primary;
        // the derivation reuses the HeaderKey buffer.
        RandomNumberGenerator::GetData (salt, false);
        Options->VolumeHeaderKdf->DeriveKey (HeaderKey, *AppliedPassword, salt);
        header->EncryptNew (headerBuffer, salt, HeaderKey, Options->VolumeHeaderKdf);

        // Where a volume is opened from its backup header: counted from the
        // end of the host, which a new container file already reaches.
        const uint64 backupHeaderOffset = GetHostOffset (Layout->GetBackupHeaderOffset());
        HostFile->WriteAt (headerBuffer, backupHeaderOffset);

        if (Options->Type == VolumeType::Normal)
        {
            // The area after the backup header, where a hidden volume's backup would lie, gets the
            // header bytes encrypted again under a random key, so it looks like any other header
            // area.
            WorkingCore.RandomizeEncryptionAlgorithmKey (Options->EncryptionAlgorithm);
            Options->EncryptionAlgorithm->Encrypt (headerBuffer);
            HostFile->WriteAt (headerBuffer, backupHeaderOffset + headerSize);
        }
    }

    void VolumeCreator::WritePrimaryHeader ()
    {
        const uint64 headerSize = Layout->GetHeaderSize();
        const uint64 headerOffset = GetHostOffset (Layout->GetHeaderOffset());
        HostFile->WriteAt (PrimaryHeader, headerOffset);

        // The hidden volume's header area of a normal volume holds
        // random-looking bytes, as it would with a hidden volume in it.
        if (Options->Type == VolumeType::Normal)
        {
            WorkingCore.RandomizeEncryptionAlgorithmKey (Options->EncryptionAlgorithm);
            // Encrypts PrimaryHeader in place after it was written above, so the buffer no longer
            // holds the header.
            Options->EncryptionAlgorithm->Encrypt (PrimaryHeader);
            HostFile->WriteAt (PrimaryHeader, headerOffset + headerSize);
        }
    }
}
