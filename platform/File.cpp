#include "platform/File.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/TextReader.h"

namespace Varnholde
{
    static_assert (sizeof (off_t) == 8, "file offsets must be 64-bit");

    namespace
    {
        // Linux counts partition starts in sysfs in units of 512 bytes,
        // whatever the logical sector size of the disk.
        const uint64 SysfsSectorSize = 512;

        // The advisory lock that keeps others from what the caller does not
        // share: none of them while it writes, only readers while it reads.
        // Others that ask for no lock are not kept out.
        int GetLockOperation (File::FileShareMode::Enum shareMode)
        {
            switch (shareMode)
            {
            case File::FileShareMode::ShareNone: return LOCK_EX | LOCK_NB;
            case File::FileShareMode::ShareRead: return LOCK_SH | LOCK_NB;
            default: return 0;
            }
        }
    }

    File::File ()
        : FileIsOpen (false), OpenFlags (FileOpenFlags::NoFlags), SharedHandle (false), FileHandle (-1), TimestampsSaved (false),
          SavedTimestampsOwner (0)
    {
    }

    File::~File ()
    {
        try
        {
            if (FileIsOpen)
                Close();
        }
        catch (...)
        {
        }
    }

    void File::Open (const FilePath& path, FileOpenMode::Enum mode, FileShareMode::Enum shareMode, FileOpenFlags::Enum flags)
    {
        int systemFlags;
        switch (mode)
        {
        case FileOpenMode::CreateTruncateReadWrite: systemFlags = O_RDWR | O_CREAT | O_TRUNC; break;
        case FileOpenMode::CreateTruncateWriteOnly: systemFlags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case FileOpenMode::ExistingReadOnly: systemFlags = O_RDONLY; break;
        case FileOpenMode::ExistingWriteOnly: systemFlags = O_WRONLY; break;
        case FileOpenMode::ExistingReadWrite: systemFlags = O_RDWR; break;
        default:
            throw ParameterIncorrect (SRC_POS);
        }
        systemFlags |= O_LARGEFILE | O_CLOEXEC;

        // Whatever waits at its open (a FIFO without a writer) is refused
        // before the wait, by what it turns out to be.
        const bool fileOrBlockDevice = (flags & FileOpenFlags::FileOrBlockDevice) != 0;
        if (fileOrBlockDevice)
            systemFlags |= O_NONBLOCK | O_NOCTTY;

        // The times are taken from the opened descriptor, never through the
        // path again, which another user could replace in the meantime. A
        // truncation waits until they are saved, and until the lock is held:
        // what another holds is never emptied.
        const bool preserveTimestamps = (flags & FileOpenFlags::PreserveTimestamps) != 0;
        const int lockOperation = GetLockOperation (shareMode);
        const bool truncate = (systemFlags & O_TRUNC) != 0;
        systemFlags &= ~O_TRUNC;

        std::string narrowPath = path;
        int descriptor = open (narrowPath.c_str(), systemFlags, S_IRUSR | S_IWUSR);
        if (descriptor == -1)
            throw SystemException (SRC_POS, path);

        const auto fail = [&path, descriptor] (const SourcePosition& position)
        {
            SystemException failure (position, path);
            close (descriptor);
            return failure;
        };

        // Held by the open description, so by every process forked with it,
        // until the last of them closes it. A filesystem that cannot lock
        // leaves the object shared.
        if (lockOperation != 0 && flock (descriptor, lockOperation) == -1 && errno == EWOULDBLOCK)
            throw fail (SRC_POS);

        struct stat status {};
        if ((preserveTimestamps || truncate || fileOrBlockDevice) && fstat (descriptor, &status) == -1)
            throw fail (SRC_POS);

        if (fileOrBlockDevice)
        {
            if (!S_ISREG (status.st_mode) && !S_ISBLK (status.st_mode))
            {
                close (descriptor);
                throw NotFileOrBlockDevice (SRC_POS, path);
            }

            // Reads and writes of the volume wait as usual.
            const int statusFlags = fcntl (descriptor, F_GETFL);
            if (statusFlags == -1 || fcntl (descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) == -1)
                throw fail (SRC_POS);
        }

        // As O_TRUNC would, empty a regular file only: on a device or a
        // FIFO the truncation is ignored, where ftruncate would fail.
        if (truncate && S_ISREG (status.st_mode) && ftruncate (descriptor, 0) == -1)
            throw fail (SRC_POS);

        FileHandle = descriptor;
        Path = path;
        FileIsOpen = true;
        OpenFlags = flags;
        SharedHandle = false;
        TimestampsSaved = false;
        if (preserveTimestamps && S_ISREG (status.st_mode))
            SaveTimestamps (status);
    }

    bool File::SaveTimestamps (uid_t owner)
    {
        struct stat status;
        if (fstat (FileHandle, &status) == -1)
            throw SystemException (SRC_POS, Path);
        if (!S_ISREG (status.st_mode) || status.st_uid != owner)
            return false;

        SaveTimestamps (status);
        return true;
    }

    void File::SaveTimestamps (const struct stat& status)
    {
        SavedTimestamps[0] = status.st_atim;
        SavedTimestamps[1] = status.st_mtim;
        SavedTimestampsOwner = status.st_uid;
        TimestampsSaved = true;
    }

    void File::AssignDescriptor (int descriptor)
    {
        if (FileIsOpen)
            Close();

        FileHandle = descriptor;
        FileIsOpen = true;
        SharedHandle = true;
        TimestampsSaved = false;
    }

    // A second Close closes nothing: the descriptor's number may by then
    // belong to another file of the process.
    void File::Close ()
    {
        if (SharedHandle || !FileIsOpen)
            return;

        // The times were saved for the owner the file had: given to another
        // since, it is that one's to date. A read-only filesystem refuses
        // the times; the file closes anyway.
        struct stat status;
        if (TimestampsSaved && fstat (FileHandle, &status) == 0 && status.st_uid == SavedTimestampsOwner)
            futimens (FileHandle, SavedTimestamps);

        close (FileHandle);
        FileHandle = -1;
        FileIsOpen = false;
        TimestampsSaved = false;
    }

    uint64 File::Read (const BufferPtr& buffer) const
    {
        ssize_t count;
        do
            count = read (FileHandle, buffer.GetData(), buffer.Size());
        while (count == -1 && errno == EINTR);

        if (count == -1)
            throw SystemException (SRC_POS, Path);

        return static_cast<uint64> (count);
    }

    uint64 File::ReadAt (const BufferPtr& buffer, uint64 position) const
    {
        ssize_t count;
        do
            count = pread (FileHandle, buffer.GetData(), buffer.Size(), static_cast<off_t> (position));
        while (count == -1 && errno == EINTR);

        if (count == -1)
            throw SystemException (SRC_POS, Path);

        return static_cast<uint64> (count);
    }

    void File::ReadCompleteBuffer (const BufferPtr& buffer) const
    {
        size_t done = 0;
        while (done < buffer.Size())
        {
            uint64 count = Read (buffer.GetRange (done, buffer.Size() - done));
            if (count == 0)
                throw InsufficientData (SRC_POS);

            done += count;
        }
    }

    // A transfer cut short (by a signal, or a pipe reader taking part) goes
    // on from where it stopped, so the caller gets either every byte written
    // or the error that stopped it, never a silently partial write.
    void File::Write (const ConstBufferPtr& buffer) const
    {
        size_t done = 0;
        while (done < buffer.Size())
        {
            ssize_t count = write (FileHandle, buffer.GetData() + done, buffer.Size() - done);
            if (count == -1 && errno == EINTR)
                continue;
            if (count <= 0)
                throw SystemException (SRC_POS, Path);

            done += static_cast<size_t> (count);
        }
    }

    void File::WriteAt (const ConstBufferPtr& buffer, uint64 position) const
    {
        size_t done = 0;
        while (done < buffer.Size())
        {
            ssize_t count = pwrite (FileHandle, buffer.GetData() + done, buffer.Size() - done, static_cast<off_t> (position + done));
            if (count == -1 && errno == EINTR)
                continue;
            if (count <= 0)
                throw SystemException (SRC_POS, Path);

            done += static_cast<size_t> (count);
        }
    }

    void File::SeekAt (uint64 position) const
    {
        if (lseek (FileHandle, static_cast<off_t> (position), SEEK_SET) == -1)
            throw SystemException (SRC_POS, Path);
    }

    void File::SeekEnd (int offset) const
    {
        if (lseek (FileHandle, static_cast<off_t> (offset), SEEK_END) == -1)
            throw SystemException (SRC_POS, Path);
    }

    uint64 File::Length () const
    {
        off_t current = lseek (FileHandle, 0, SEEK_CUR);
        if (current == -1)
            throw SystemException (SRC_POS, Path);

        SeekEnd (0);
        off_t length = lseek (FileHandle, 0, SEEK_CUR);
        if (length == -1)
            throw SystemException (SRC_POS, Path);

        SeekAt (static_cast<uint64> (current));
        return static_cast<uint64> (length);
    }

    void File::Flush () const
    {
        if (fsync (FileHandle) == -1)
            throw SystemException (SRC_POS, Path);
    }

    uint32 File::GetDeviceSectorSize () const
    {
        if (!Path.IsDevice())
            throw ParameterIncorrect (SRC_POS);

        int sectorSize;
        if (ioctl (FileHandle, BLKSSZGET, &sectorSize) == -1)
            throw SystemException (SRC_POS, Path);

        return static_cast<uint32> (sectorSize);
    }

    uint64 File::GetPartitionStartOffset () const
    {
        std::string partitionName = Path.ToBaseName();
        std::string diskName = Path.ToHostDriveOfPartition().ToBaseName();

        TextReader startFile (StringConverter::ToWide ("/sys/block/" + diskName + "/" + partitionName + "/start"));
        std::string startSector;
        startFile.ReadLine (startSector);

        return StringConverter::ToUInt64 (startSector) * SysfsSectorSize;
    }
}
