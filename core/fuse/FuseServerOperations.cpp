// Answers each request the kernel sends for this mount by calling into FuseServer. Every handler
// except getattr of "/", init and destroy first checks the caller with CheckAccessRights. It then
// serves "/volume" through ReadVolumeBytes and WriteVolumeSectors, serves "/control" through
// GetControlFileContent and ReceiveAuxDeviceInfo, and answers any other path with ENOENT. Each
// request handler turns an escaping exception into a negative error number through
// ExceptionToErrorCode; init and destroy only log. The table built once from these handlers is
// what FuseServerOperations::Get hands to fuse_new.
#define FUSE_USE_VERSION 314
#include <fuse.h>

#include "core/fuse/FuseServerOperations.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "core/fuse/FuseControlRecord.h"
#include "core/fuse/FuseServer.h"
#include "platform/Buffer.h"
#include "platform/PlatformExceptions.h"
#include "volume/EncryptionThreadPool.h"

namespace Varnholde
{
    static int ReadControlFile (char* buffer, size_t size, off_t offset)
    {
        // The content is serialised anew on every call, so a reader that takes it in several
        // pieces may see counters that changed between pieces.
        const SharedPtr<Buffer> content = FuseServer::GetControlFileContent();
        // An offset at or past the end reads as end of file: for 200 bytes of content, offset 200
        // gives 0.
        if (offset < 0 || static_cast<uint64> (offset) >= content->Size())
            return 0;

        // The count is capped at what is left: 200 bytes of content, offset 150 and size 4096 give
        // 50.
        const size_t count = static_cast<size_t> (std::min<uint64> (size, content->Size() - static_cast<uint64> (offset)));
        std::memcpy (buffer, content->GetData() + offset, count);
        return static_cast<int> (count);
    }

    static int fuse_service_getattr (const char* path, struct stat* statData, struct fuse_file_info*)
    {
        try
        {
            std::memset (statData, 0, sizeof (*statData));
            statData->st_uid = FuseServer::GetUserId();
            statData->st_gid = FuseServer::GetGroupId();
            // Every time stamp is the moment of this call, not of any change.
            statData->st_atime = statData->st_mtime = statData->st_ctime = time (nullptr);

            // "/" is answered before the access check, so any user can stat the root and see it
            // owned by the mounting user with mode 0500.
            if (std::strcmp (path, "/") == 0)
            {
                statData->st_mode = S_IFDIR | 0500;
                statData->st_nlink = 2;
                return 0;
            }

            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            // The right side is a std::string, so this compares contents, not pointers.
            if (path == FuseControlRecord::GetVolumeImagePath())
            {
                statData->st_mode = S_IFREG | 0600;
                statData->st_nlink = 1;
                // This is the size that ReadVolumeBytes cuts reads at.
                statData->st_size = static_cast<off_t> (FuseServer::GetVolumeSize());
                return 0;
            }

            if (path == FuseControlRecord::GetControlPath())
            {
                statData->st_mode = S_IFREG | 0600;
                statData->st_nlink = 1;
                // The content is built only to measure it, so the size is that of this moment.
                statData->st_size = static_cast<off_t> (FuseServer::GetControlFileContent()->Size());
                return 0;
            }

            return -ENOENT;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    // Open flags are not looked at; the volume image is opened with the page cache in use.
    static int fuse_service_open (const char* path, struct fuse_file_info* fileInfo)
    {
        try
        {
            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            if (path == FuseControlRecord::GetVolumeImagePath())
                return 0;

            // Past the page cache, so that every read sees the current counters.
            if (path == FuseControlRecord::GetControlPath())
            {
                fileInfo->direct_io = 1;
                return 0;
            }

            return -ENOENT;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    static int fuse_service_read (const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*)
    {
        try
        {
            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            if (path == FuseControlRecord::GetVolumeImagePath())
            {
                // A negative offset becomes ParameterIncorrect, which is logged and answered with
                // EINVAL.
                if (offset < 0)
                    throw ParameterIncorrect (SRC_POS);

                // The kernel's buffer is wrapped, not copied, so aligned sectors are decrypted
                // straight into it; the result is short at the volume's end and 0 where the volume
                // has no data.
                return static_cast<int> (FuseServer::ReadVolumeBytes (BufferPtr (reinterpret_cast<byte*> (buffer), size), static_cast<uint64> (offset)));
            }

            if (path == FuseControlRecord::GetControlPath())
                return ReadControlFile (buffer, size, offset);

            return -ENOENT;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    // The bytes of one write as one writable range. The kernel's request
    // lies in this thread's receive buffer, which libfuse reads nothing
    // from once the request is answered: the volume encrypts it where it
    // lies, and no plaintext stays behind in it. Bytes that come in a pipe
    // are read into a buffer of their own, wiped when it goes.
    class WrittenBytes
    {
    public:
        explicit WrittenBytes (fuse_bufvec& data)
        {
            const size_t size = fuse_buf_size (&data);
            // Only a single memory buffer read from its start is used in place; bytes spliced from
            // a pipe (FUSE_BUF_IS_FD) or spread over several buffers take the copying path.
            if (data.count == 1 && data.off == 0 && !(data.buf[0].flags & FUSE_BUF_IS_FD))
            {
                Bytes = BufferPtr (static_cast<byte*> (data.buf[0].mem), size);
                return;
            }

            Copy.Allocate (size);
            fuse_bufvec copy = FUSE_BUFVEC_INIT (size);
            copy.buf[0].mem = Copy.GetData();
            // A copy shorter than the request counts as malformed and becomes ParameterIncorrect,
            // that is EINVAL.
            const ssize_t copied = fuse_buf_copy (&copy, &data, static_cast<fuse_buf_copy_flags> (0));
            if (copied < 0 || static_cast<size_t> (copied) != size)
                throw ParameterIncorrect (SRC_POS);
            Bytes = Copy;
        }

        // Points either into the kernel's request or into Copy, so it is valid only while this
        // object lives.
        BufferPtr Bytes;

    private:
        // Left empty unless the bytes had to be copied.
        SecureBuffer Copy;
    };

    static int fuse_service_write_buf (const char* path, struct fuse_bufvec* data, off_t offset, struct fuse_file_info*)
    {
        try
        {
            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            if (path == FuseControlRecord::GetVolumeImagePath())
            {
                if (offset < 0)
                    throw ParameterIncorrect (SRC_POS);

                // The offset and size go to WriteVolumeSectors unchanged; unlike reads, no partial
                // sectors are merged here.
                const WrittenBytes written (*data);
                // A zero-length write leaves the volume alone and reports 0 bytes.
                if (written.Bytes.Size() > 0)
                    FuseServer::WriteVolumeSectors (written.Bytes, static_cast<uint64> (offset));

                return static_cast<int> (written.Bytes.Size());
            }

            if (path == FuseControlRecord::GetControlPath())
            {
                // The devices named here are what the core, as root, later
                // unmounts and detaches: only root may name them.
                if (fuse_get_context()->uid != 0)
                    return -EACCES;

                const WrittenBytes written (*data);
                // False means the devices were already taken, so a second write is refused with
                // EACCES rather than EINVAL.
                if (!FuseServer::ReceiveAuxDeviceInfo (written.Bytes))
                    return -EACCES;

                return static_cast<int> (written.Bytes.Size());
            }

            return -ENOENT;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    // What the filesystem inside flushes reaches the host's disk: its
    // journal relies on it. Any failure of the host's sync is an I/O error.
    static int SyncVolumeImage (const char* path)
    {
        // Both flush and fsync lead here, so closing a descriptor of the image also syncs the
        // host.
        if (!FuseServer::CheckAccessRights())
            return -EACCES;

        if (path == FuseControlRecord::GetVolumeImagePath())
        {
            try
            {
                FuseServer::SyncVolumeHost();
            }
            catch (...)
            {
                // Called for its logging only; its error number is dropped, so a host sync that
                // fails with ENOSPC still answers EIO.
                FuseServer::ExceptionToErrorCode();
                return -EIO;
            }
            return 0;
        }

        // The control file has nothing to make durable.
        if (path == FuseControlRecord::GetControlPath())
            return 0;

        return -ENOENT;
    }

    // The datasync flag is ignored: both kinds of sync go through HostSync.
    static int fuse_service_fsync (const char* path, int, struct fuse_file_info*)
    {
        try
        {
            return SyncVolumeImage (path);
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    static int fuse_service_flush (const char* path, struct fuse_file_info*)
    {
        try
        {
            return SyncVolumeImage (path);
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    // Only "/" opens as a directory.
    static int fuse_service_opendir (const char* path, struct fuse_file_info*)
    {
        try
        {
            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            if (std::strcmp (path, "/") == 0)
                return 0;

            return -ENOENT;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    // The offset is ignored and filler always gets offset 0, so all four entries are given in one
    // call.
    static int fuse_service_readdir (const char* path, void* buffer, fuse_fill_dir_t filler, off_t, struct fuse_file_info*, enum fuse_readdir_flags)
    {
        try
        {
            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            if (std::strcmp (path, "/") != 0)
                return -ENOENT;

            const fuse_fill_dir_flags noAttributes = static_cast<fuse_fill_dir_flags> (0);
            filler (buffer, ".", nullptr, 0, noAttributes);
            filler (buffer, "..", nullptr, 0, noAttributes);
            // The + 1 drops the leading '/', since names in a listing are relative to "/":
            // "/volume" is listed as "volume".
            filler (buffer, FuseControlRecord::GetVolumeImagePath().c_str() + 1, nullptr, 0, noAttributes);
            filler (buffer, FuseControlRecord::GetControlPath().c_str() + 1, nullptr, 0, noAttributes);
            return 0;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    // Path and mode are ignored: the answer rests only on who is calling, so a permitted caller
    // gets 0 even for a path that does not exist.
    static int fuse_service_access (const char*, int)
    {
        try
        {
            return FuseServer::CheckAccessRights() ? 0 : -EACCES;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    // Exceptions are logged and not passed on, since init has no error result to give libfuse.
    static void* fuse_service_init (struct fuse_conn_info* connection, struct fuse_config*)
    {
        try
        {
            // Only the watcher ends the service, by dismounting the volume.
            signal (SIGINT, SIG_IGN);
            signal (SIGQUIT, SIG_IGN);
            signal (SIGTERM, SIG_IGN);

            FuseServer::NegotiateConnection (*connection);

            // Threads do not survive the forks that made this process.
            if (!EncryptionThreadPool::IsRunning())
                EncryptionThreadPool::Start();
        }
        catch (const std::exception& e)
        {
            FuseServer::LogException (e);
        }
        catch (...)
        {
            FuseServer::LogException (UnknownException (SRC_POS));
        }

        // No private data: the handlers keep their state in FuseServer's static members.
        return nullptr;
    }

    static void fuse_service_destroy (void*)
    {
        try
        {
            // The volume is closed before the encryption pool is stopped.
            FuseServer::CloseMountedVolume();

            if (EncryptionThreadPool::IsRunning())
                EncryptionThreadPool::Stop();
        }
        catch (const std::exception& e)
        {
            FuseServer::LogException (e);
        }
        catch (...)
        {
            FuseServer::LogException (UnknownException (SRC_POS));
        }
    }

    namespace
    {
        fuse_operations MakeOperations ()
        {
            fuse_operations operations;
            // Zeroed, so every operation not set below stays null, and libfuse answers it with
            // ENOSYS.
            std::memset (&operations, 0, sizeof (operations));
            operations.getattr = fuse_service_getattr;
            operations.open = fuse_service_open;
            operations.read = fuse_service_read;
            // write_buf rather than write, so that data spliced from a pipe reaches WrittenBytes
            // as a fuse_bufvec.
            operations.write_buf = fuse_service_write_buf;
            operations.flush = fuse_service_flush;
            operations.fsync = fuse_service_fsync;
            operations.opendir = fuse_service_opendir;
            operations.readdir = fuse_service_readdir;
            operations.init = fuse_service_init;
            operations.destroy = fuse_service_destroy;
            operations.access = fuse_service_access;
            return operations;
        }

        // Built once during static initialisation; Get returns this same table for the life of the
        // process.
        const fuse_operations Operations = MakeOperations();
    }

    const fuse_operations& FuseServerOperations::Get ()
    {
        return Operations;
    }
}
