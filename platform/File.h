#ifndef VARNHOLDE_PLATFORM_FILE_H
#define VARNHOLDE_PLATFORM_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include "platform/Buffer.h"
#include "platform/FilesystemPath.h"
#include "platform/PlatformBase.h"

namespace Varnholde
{
    // A regular file or a device opened by path, or a descriptor adopted from
    // another owner (a pipe end). Unbuffered: each read or write is one system
    // call on the caller's memory (repeated only to finish what a signal or a
    // short transfer cut off); offsets and sizes are 64-bit. Failures are
    // SystemException with the path as subject.
    //
    // Descriptors are opened close-on-exec: a program started by the system
    // never holds a volume or another file open behind its back.
    //
    // No lock: ReadAt and WriteAt leave the file position alone and may run
    // on several threads at once; everything else is for one thread at a time.
    class File
    {
    public:
        struct FileOpenMode
        {
            enum Enum
            {
                CreateTruncateReadWrite = 0,
                CreateTruncateWriteOnly = 1,
                ExistingReadOnly = 2,
                ExistingWriteOnly = 3,
                ExistingReadWrite = 4
            };
        };

        // How far the caller lets others share the object while it is open:
        // an advisory lock (flock) that Open takes on the object, exclusive
        // for ShareNone, shared for ShareRead, none for the others. An object
        // held against the mode asked for fails with the error EWOULDBLOCK
        // (EAGAIN). The lock goes with the last descriptor of the open.
        struct FileShareMode
        {
            enum Enum
            {
                ShareNone = 0,
                ShareRead = 1,
                ShareReadWrite = 2,
                ShareReadWriteIgnoreLock = 3
            };
        };

        struct FileOpenFlags
        {
            enum Enum
            {
                NoFlags = 0,
                // A regular file shows, after Close, the access and
                // modification times it had when it was opened.
                PreserveTimestamps = 1 << 0,
                // What holds a volume: opened without waiting for anything
                // (the writer of a FIFO, the carrier of a terminal) and kept
                // only when it is a regular file or a block device;
                // NotFileOrBlockDevice naming the path otherwise.
                FileOrBlockDevice = 1 << 1
            };
        };

        File ();
        File (const File&) = delete;
        File& operator= (const File&) = delete;
        // Closes an open file; never throws.
        virtual ~File ();

        // Created files get mode 0600 less the umask. ParameterIncorrect for
        // an unknown mode.
        void Open (const FilePath& path, FileOpenMode::Enum mode,
            FileShareMode::Enum shareMode = FileShareMode::ShareReadWrite,
            FileOpenFlags::Enum flags = FileOpenFlags::NoFlags);
        // Uses a descriptor that someone else owns and closes: Close and the
        // destructor leave it open. The path stays empty.
        void AssignDescriptor (int descriptor);
        // Never throws. Restores the saved times first, on the descriptor,
        // when they were saved and the file still has the owner it had
        // then. A file that is not open is left alone.
        void Close ();
        FilePath GetPath () const { return Path; }
        // The open descriptor, -1 when none: for a forked process that closes
        // every descriptor it inherited but the ones it serves from.
        int GetDescriptor () const { return FileHandle; }

        // Saves the access and modification times of the open regular file
        // now, for Close to restore, as PreserveTimestamps does at the open,
        // when the file belongs to the owner given; false, and nothing is
        // saved, otherwise.
        bool SaveTimestamps (uid_t owner);

        // At the current position; 0 at the end of the data.
        uint64 Read (const BufferPtr& buffer) const;
        // At `position`; short or 0 at and beyond the end.
        uint64 ReadAt (const BufferPtr& buffer, uint64 position) const;
        // Fills the whole view from the current position; InsufficientData
        // when the data ends first (what was read stays in the view).
        void ReadCompleteBuffer (const BufferPtr& buffer) const;
        // The whole view, or SystemException.
        void Write (const ConstBufferPtr& buffer) const;
        void WriteAt (const ConstBufferPtr& buffer, uint64 position) const;
        void SeekAt (uint64 position) const;
        // From the end: negative goes back.
        void SeekEnd (int offset) const;
        // Of a file or a block device; the position is unchanged afterwards.
        uint64 Length () const;
        void Flush () const;

        // The logical sector size of the device the path names;
        // ParameterIncorrect when the path names no device.
        uint32 GetDeviceSectorSize () const;
        // Where the partition the path names begins within its disk, in bytes.
        uint64 GetPartitionStartOffset () const;

    protected:
        void SaveTimestamps (const struct stat& status);

        bool FileIsOpen;
        FileOpenFlags::Enum OpenFlags;
        bool SharedHandle;
        FilePath Path;
        int FileHandle;
        // Access and modification times, at full precision, whether they
        // were saved (only for a regular file), and the owner the file had then.
        bool TimestampsSaved;
        struct timespec SavedTimestamps[2];
        uid_t SavedTimestampsOwner;
    };
}

#endif
