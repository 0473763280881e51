#define FUSE_USE_VERSION 314
#include <fuse.h>
#include <fuse_lowlevel.h>

#include "core/FuseServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <new>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "core/FuseControlRecord.h"
#include "core/MountRecord.h"
#include "core/ProgramEnvironment.h"
#include "platform/File.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/SystemException.h"
#include "platform/SystemLog.h"
#include "volume/EncryptionThreadPool.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // Errors past this are no error numbers of the system; as results
        // they would read as a byte count or as success.
        const int64 MaxErrorNumber = 4095;

        // Never throws: an entry that cannot be written is lost.
        void LogException (const std::exception& ex)
        {
            try
            {
                SystemLog::WriteException (ex);
            }
            catch (...)
            {
            }
        }

        uid_t GetCallerUserId ()
        {
            return fuse_get_context()->uid;
        }
    }

    // Whole sectors are decrypted straight into the caller's buffer;
    // anything else through the sectors around it, in a buffer that is
    // wiped when released.
    static int ReadVolumeImage (char* buffer, size_t size, off_t offset)
    {
        if (offset < 0)
            throw ParameterIncorrect (SRC_POS);

        const uint64 position = static_cast<uint64> (offset);
        const uint64 dataSize = FuseServer::GetVolumeSize();
        if (position >= dataSize || size == 0)
            return 0;

        size = static_cast<size_t> (std::min<uint64> (size, dataSize - position));

        try
        {
            const uint64 sectorSize = FuseServer::GetVolumeSectorSize();
            if (position % sectorSize == 0 && size % sectorSize == 0)
            {
                FuseServer::ReadVolumeSectors (BufferPtr (reinterpret_cast<byte*> (buffer), size), position);
            }
            else
            {
                const uint64 head = position % sectorSize;
                SecureBuffer sectors (static_cast<size_t> ((head + size + sectorSize - 1) / sectorSize * sectorSize));
                FuseServer::ReadVolumeSectors (sectors, position - head);
                std::memcpy (buffer, sectors.GetData() + head, size);
            }
        }
        catch (const MissingVolumeData&)
        {
            return 0;
        }

        return static_cast<int> (size);
    }

    static int ReadControlFile (char* buffer, size_t size, off_t offset)
    {
        const SharedPtr<Buffer> content = FuseServer::GetControlFileContent();
        if (offset < 0 || static_cast<uint64> (offset) >= content->Size())
            return 0;

        const size_t count = static_cast<size_t> (std::min<uint64> (size, content->Size() - static_cast<uint64> (offset)));
        std::memcpy (buffer, content->GetData() + offset, count);
        return static_cast<int> (count);
    }

    // The FUSE operations. Every one but getattr of "/" serves only root and
    // the mounting user; exceptions end in each as an error number.

    static int fuse_service_getattr (const char* path, struct stat* statData, struct fuse_file_info*)
    {
        try
        {
            std::memset (statData, 0, sizeof (*statData));
            statData->st_uid = FuseServer::GetUserId();
            statData->st_gid = FuseServer::GetGroupId();
            statData->st_atime = statData->st_mtime = statData->st_ctime = time (nullptr);

            if (std::strcmp (path, "/") == 0)
            {
                statData->st_mode = S_IFDIR | 0500;
                statData->st_nlink = 2;
                return 0;
            }

            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            if (path == FuseControlRecord::GetVolumeImagePath())
            {
                statData->st_mode = S_IFREG | 0600;
                statData->st_nlink = 1;
                statData->st_size = static_cast<off_t> (FuseServer::GetVolumeSize());
                return 0;
            }

            if (path == FuseControlRecord::GetControlPath())
            {
                statData->st_mode = S_IFREG | 0600;
                statData->st_nlink = 1;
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
                return ReadVolumeImage (buffer, size, offset);

            if (path == FuseControlRecord::GetControlPath())
                return ReadControlFile (buffer, size, offset);

            return -ENOENT;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

    static int fuse_service_write (const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info*)
    {
        try
        {
            if (!FuseServer::CheckAccessRights())
                return -EACCES;

            if (path == FuseControlRecord::GetVolumeImagePath())
            {
                if (offset < 0)
                    throw ParameterIncorrect (SRC_POS);

                if (size > 0)
                    FuseServer::WriteVolumeSectors (ConstBufferPtr (reinterpret_cast<const byte*> (buffer), size), static_cast<uint64> (offset));

                return static_cast<int> (size);
            }

            if (path == FuseControlRecord::GetControlPath())
            {
                // The devices named here are what the core, as root, later
                // unmounts and detaches: only root may name them.
                if (GetCallerUserId() != 0)
                    return -EACCES;

                if (!FuseServer::ReceiveAuxDeviceInfo (ConstBufferPtr (reinterpret_cast<const byte*> (buffer), size)))
                    return -EACCES;

                return static_cast<int> (size);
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
                FuseServer::ExceptionToErrorCode();
                return -EIO;
            }
            return 0;
        }

        if (path == FuseControlRecord::GetControlPath())
            return 0;

        return -ENOENT;
    }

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
            filler (buffer, FuseControlRecord::GetVolumeImagePath().c_str() + 1, nullptr, 0, noAttributes);
            filler (buffer, FuseControlRecord::GetControlPath().c_str() + 1, nullptr, 0, noAttributes);
            return 0;
        }
        catch (...)
        {
            return FuseServer::ExceptionToErrorCode();
        }
    }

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
            LogException (e);
        }
        catch (...)
        {
            LogException (UnknownException (SRC_POS));
        }

        return nullptr;
    }

    static void fuse_service_destroy (void*)
    {
        try
        {
            FuseServer::CloseMountedVolume();

            if (EncryptionThreadPool::IsRunning())
                EncryptionThreadPool::Stop();
        }
        catch (const std::exception& e)
        {
            LogException (e);
        }
        catch (...)
        {
            LogException (UnknownException (SRC_POS));
        }
    }

    namespace
    {
        fuse_operations GetServiceOperations ()
        {
            fuse_operations operations;
            std::memset (&operations, 0, sizeof (operations));
            operations.getattr = fuse_service_getattr;
            operations.open = fuse_service_open;
            operations.read = fuse_service_read;
            operations.write = fuse_service_write;
            operations.flush = fuse_service_flush;
            operations.fsync = fuse_service_fsync;
            operations.opendir = fuse_service_opendir;
            operations.readdir = fuse_service_readdir;
            operations.init = fuse_service_init;
            operations.destroy = fuse_service_destroy;
            operations.access = fuse_service_access;
            return operations;
        }

        const fuse_operations ServiceOperations = GetServiceOperations();
    }

    SharedPtr<Volume> FuseServer::MountedVolume;
    VolumeInfo FuseServer::OpenVolumeInfo;
    Mutex FuseServer::OpenVolumeInfoMutex;
    VolumeSlotNumber FuseServer::SlotNumber = 0;
    uid_t FuseServer::UserId = 0;
    gid_t FuseServer::GroupId = 0;
    std::unique_ptr<Pipe> FuseServer::SignalHandlerPipe;
    int (*FuseServer::HostSync) (int descriptor) = fdatasync;

    std::string FuseServer::GetMountOptions ()
    {
        // default_permissions: the kernel answers some queries from its
        // attribute cache without asking the server, so it must apply the
        // files' own modes too, or another user could learn the volume's
        // size. fsname and subtype: the mount table shows the server as
        // it always has. max_threads: a thread for every request the kernel
        // keeps in flight, and none ended and started again between bursts.
        const std::string threads = std::to_string (MaxRequestsInFlight);
        return "allow_other,default_permissions,fsname=varnholde,subtype=varnholde,max_threads=" + threads + ",max_idle_threads=" + threads;
    }

    // Requests run side by side, each on a FUSE thread of its own: the
    // loop device's direct I/O reaches the server as many requests in
    // flight at once, reads ahead of the reader do too. No write-behind:
    // a write is answered once it is in the container.
    void FuseServer::NegotiateConnection (fuse_conn_info& connection)
    {
        connection.want |= connection.capable & (FUSE_CAP_ASYNC_DIO | FUSE_CAP_ASYNC_READ);
        connection.want &= ~FUSE_CAP_WRITEBACK_CACHE;
        connection.max_write = MaxRequestSize;
        connection.max_readahead = ReadAheadSize;
        connection.max_background = MaxRequestsInFlight;
        connection.congestion_threshold = MaxRequestsInFlight * 3 / 4;
    }

    namespace
    {
        // The server goes on in a mount namespace of its own that holds
        // nothing. The namespace it was started in may end under it, all its
        // other processes killed: the kernel then unmounts what is mounted
        // there as the last of them exits. Were that this server, the
        // volume's filesystem would flush through a connection that nothing
        // serves any longer, and the exit would never end. A server that
        // cannot leave stays where it was.
        void LeaveMountNamespace ()
        {
            // The log is then out of reach by its name.
            SystemLog::KeepConnection();

            const int startNamespace = open ("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
            if (startNamespace == -1)
                return;

            if (unshare (CLONE_NEWNS) == 0)
            {
                // Private first: detached while still shared, the mounts would
                // go from the namespace they are shared with too.
                if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || umount2 ("/", MNT_DETACH) != 0)
                    setns (startNamespace, CLONE_NEWNS);
            }
            close (startNamespace);

            if (chdir ("/") == -1)
                LogException (SystemException (SRC_POS));
        }

        // The directory the server is mounted on, removed once the server is
        // unmounted: the namespace it was mounted in may have ended, all its
        // processes with it, leaving no one else to remove it. Reached
        // through its parent, opened while names still lead there.
        class MountDirectoryRemoval
        {
        public:
            explicit MountDirectoryRemoval (const std::string& mountPoint)
                : Parent (-1), Name (mountPoint.substr (mountPoint.rfind ('/') + 1))
            {
                const size_t lastSlash = mountPoint.rfind ('/');
                if (lastSlash != std::string::npos && !Name.empty())
                    Parent = open (lastSlash == 0 ? "/" : mountPoint.substr (0, lastSlash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            MountDirectoryRemoval (const MountDirectoryRemoval&) = delete;
            MountDirectoryRemoval& operator= (const MountDirectoryRemoval&) = delete;

            // Gone already, or taken down by a dismount: either is fine.
            // With the directory goes the mount's record, unless it names
            // what only a dismount can end (a device lent, a mount directory
            // made), so that the record lists what is left until then. No
            // loop device outlives the server: one bound to its image would
            // keep its connection, and the server, alive.
            ~MountDirectoryRemoval ()
            {
                if (Parent == -1)
                    return;
                if (unlinkat (Parent, Name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
                {
                    try
                    {
                        const std::unique_ptr<MountRecord> record = MountRecord::OpenAt (Parent, Name, DirectoryPath());
                        if (record && record->Lent.Device == 0 && !record->MountDirectoryMade)
                            record->Remove();
                    }
                    catch (...)
                    {
                    }
                }
                close (Parent);
            }

        private:
            int Parent;
            const std::string Name;
        };

        // The FUSE main loop on the parsed command line: mounted, in the
        // background, out of the namespace that mounted it; the result is
        // the process's exit status.
        int RunSession (fuse_args& arguments, const fuse_cmdline_opts& options)
        {
            fuse* const server = fuse_new (&arguments, &ServiceOperations, sizeof (ServiceOperations), nullptr);
            if (!server)
                return 3;

            int result = 4;
            if (fuse_mount (server, options.mountpoint) == 0)
            {
                fuse_session* const session = fuse_get_session (server);
                fuse_loop_config* const loop = fuse_loop_cfg_create();
                std::unique_ptr<MountDirectoryRemoval> removal;
                result = 5;
                if (loop && fuse_daemonize (options.foreground) == 0 && fuse_set_signal_handlers (session) == 0)
                {
                    removal.reset (new MountDirectoryRemoval (options.mountpoint));

                    // Alone in the process still: a namespace is left by
                    // every thread or none.
                    LeaveMountNamespace();

                    fuse_loop_cfg_set_clone_fd (loop, options.clone_fd);
                    fuse_loop_cfg_set_idle_threads (loop, options.max_idle_threads);
                    fuse_loop_cfg_set_max_threads (loop, options.max_threads);
                    result = fuse_loop_mt (server, loop) == 0 ? 0 : 8;
                    fuse_remove_signal_handlers (session);
                }
                fuse_loop_cfg_destroy (loop);
                fuse_unmount (server);
            }
            fuse_destroy (server);
            return result;
        }
    }

    int FuseServer::Serve (int argc, char* argv[])
    {
        fuse_args arguments = FUSE_ARGS_INIT (argc, argv);
        fuse_cmdline_opts options {};

        int result = 2;
        if (fuse_parse_cmdline (&arguments, &options) == 0 && options.mountpoint)
            result = RunSession (arguments, options);

        free (options.mountpoint);
        fuse_opt_free_args (&arguments);
        return result;
    }

    bool FuseServer::CheckAccessRights ()
    {
        const uid_t caller = GetCallerUserId();
        return caller == 0 || caller == UserId;
    }

    void FuseServer::CloseMountedVolume ()
    {
        if (!MountedVolume)
            return;

        // The descriptor goes now, even while other holders of the file remain.
        const SharedPtr<File> hostFile = MountedVolume->GetFile();
        if (hostFile)
            hostFile->Close();

        MountedVolume.Reset();
    }

    int FuseServer::ExceptionToErrorCode ()
    {
        try
        {
            throw;
        }
        catch (const std::bad_alloc&)
        {
            return -ENOMEM;
        }
        catch (const ParameterIncorrect& e)
        {
            LogException (e);
            return -EINVAL;
        }
        catch (const VolumeProtected&)
        {
            return -EPERM;
        }
        catch (const VolumeReadOnly&)
        {
            return -EPERM;
        }
        catch (const SystemException& e)
        {
            LogException (e);
            const int64 errorNumber = e.GetErrorCode();
            return errorNumber > 0 && errorNumber <= MaxErrorNumber ? -static_cast<int> (errorNumber) : -EIO;
        }
        // Not EINTR, which callers take for a signal and retry, the program's
        // own File among them: a lasting failure would never end the call.
        catch (const std::exception& e)
        {
            LogException (e);
            return -EIO;
        }
        catch (...)
        {
            LogException (UnknownException (SRC_POS));
            return -EIO;
        }
    }

    SharedPtr<Buffer> FuseServer::GetControlFileContent ()
    {
        MemoryStream* memoryStream = new MemoryStream;
        SharedPtr<Stream> stream (memoryStream);
        {
            ScopeLock lock (OpenVolumeInfoMutex);
            if (!MountedVolume)
                throw NotInitialized (SRC_POS);

            OpenVolumeInfo.SetFromVolume (*MountedVolume);
            OpenVolumeInfo.SlotNumber = SlotNumber;
            OpenVolumeInfo.Serialize (stream);
        }

        const ConstBufferPtr bytes = *memoryStream;
        SharedPtr<Buffer> content (new Buffer (bytes.Size()));
        content->CopyFrom (bytes);
        return content;
    }

    uint32 FuseServer::GetVolumeSectorSize ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        return MountedVolume->GetSectorSize();
    }

    uint64 FuseServer::GetVolumeSize ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        return MountedVolume->GetSize();
    }

    void FuseServer::ReadVolumeSectors (const BufferPtr& buffer, uint64 byteOffset)
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        MountedVolume->ReadSectors (buffer, byteOffset);
    }

    bool FuseServer::ReceiveAuxDeviceInfo (const ConstBufferPtr& buffer)
    {
        // Checked and taken under one lock: of two writes at once, one wins.
        ScopeLock lock (OpenVolumeInfoMutex);
        if (!std::wstring (OpenVolumeInfo.VirtualDevice).empty())
            return false;

        std::wstring virtualDevice;
        std::wstring loopDevice;
        try
        {
            FuseControlRecord::ReadDeviceInfo (buffer, virtualDevice, loopDevice);
        }
        catch (const InsufficientData&)
        {
            // Cut short is as malformed as any other information.
            throw ParameterIncorrect (SRC_POS);
        }

        // Taken means a virtual device is known; without one, a later write
        // could still name any device.
        if (virtualDevice.empty())
            throw ParameterIncorrect (SRC_POS);

        OpenVolumeInfo.VirtualDevice = virtualDevice;
        OpenVolumeInfo.LoopDevice = loopDevice;
        return true;
    }

    void FuseServer::SetUserFromEnvironment ()
    {
        UserId = getuid();
        GroupId = getgid();

        // The user who asked through sudo owns the files. A number that does
        // not parse leaves that id, and the ones after it, as they are.
        uint32 sudoUserId;
        if (!ProgramEnvironment::GetId ("SUDO_UID", sudoUserId))
            return;
        UserId = static_cast<uid_t> (sudoUserId);

        uint32 sudoGroupId;
        if (ProgramEnvironment::GetId ("SUDO_GID", sudoGroupId))
            GroupId = static_cast<gid_t> (sudoGroupId);
    }

    void FuseServer::SyncVolumeHost ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        if (HostSync (MountedVolume->GetFile()->GetDescriptor()) == -1)
            throw SystemException (SRC_POS, MountedVolume->GetFile()->GetPath());
    }

    void FuseServer::WriteVolumeSectors (const ConstBufferPtr& buffer, uint64 byteOffset)
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        MountedVolume->WriteSectors (buffer, byteOffset);
    }
}
