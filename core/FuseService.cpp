#define FUSE_USE_VERSION 25
#include <fuse.h>

#include "core/FuseService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/Core.h"
#include "core/SudoEnvironment.h"
#include "platform/File.h"
#include "platform/FileStream.h"
#include "platform/MemoryStream.h"
#include "platform/PlatformExceptions.h"
#include "platform/Serializer.h"
#include "platform/StringConverter.h"
#include "platform/SystemException.h"
#include "platform/SystemLog.h"
#include "platform/Thread.h"
#include "volume/EncryptionThreadPool.h"
#include "volume/VolumeExceptions.h"

namespace Varnholde
{
    namespace
    {
        // "/control" is looked for every 100 ms; the 52nd miss ends the wait.
        const int ControlFileCheckCount = 52;
        const int ControlFileCheckInterval = 100;

        // Built ahead of any failure, which copying the path could disturb.
        const std::wstring NullDevicePath (L"/dev/null");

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

        sigset_t GetTerminationSignals ()
        {
            sigset_t signals;
            sigemptyset (&signals);
            sigaddset (&signals, SIGINT);
            sigaddset (&signals, SIGQUIT);
            sigaddset (&signals, SIGTERM);
            return signals;
        }

        // Closes every descriptor of the process but the ones kept (negative
        // entries stand for none).
        void CloseDescriptorsExcept (std::vector<int> kept, const SourcePosition& position)
        {
            std::sort (kept.begin(), kept.end());

            unsigned int first = 0;
            for (int descriptor : kept)
            {
                if (descriptor < 0 || static_cast<unsigned int> (descriptor) < first)
                    continue;

                if (static_cast<unsigned int> (descriptor) > first && close_range (first, static_cast<unsigned int> (descriptor) - 1, 0) == -1)
                    throw SystemException (position);

                first = static_cast<unsigned int> (descriptor) + 1;
            }

            if (close_range (first, ~0U, 0) == -1)
                throw SystemException (position);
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
        const uint64 dataSize = FuseService::GetVolumeSize();
        if (position >= dataSize || size == 0)
            return 0;

        size = static_cast<size_t> (std::min<uint64> (size, dataSize - position));

        try
        {
            const uint64 sectorSize = FuseService::GetVolumeSectorSize();
            if (position % sectorSize == 0 && size % sectorSize == 0)
            {
                FuseService::ReadVolumeSectors (BufferPtr (reinterpret_cast<byte*> (buffer), size), position);
            }
            else
            {
                const uint64 head = position % sectorSize;
                SecureBuffer sectors (static_cast<size_t> ((head + size + sectorSize - 1) / sectorSize * sectorSize));
                FuseService::ReadVolumeSectors (sectors, position - head);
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
        const SharedPtr<Buffer> content = FuseService::GetControlFileContent();
        if (offset < 0 || static_cast<uint64> (offset) >= content->Size())
            return 0;

        const size_t count = static_cast<size_t> (std::min<uint64> (size, content->Size() - static_cast<uint64> (offset)));
        std::memcpy (buffer, content->GetData() + offset, count);
        return static_cast<int> (count);
    }

    // The FUSE operations. Every one but getattr of "/" serves only root and
    // the mounting user; exceptions end in each as an error number.

    static int fuse_service_getattr (const char* path, struct stat* statData)
    {
        try
        {
            std::memset (statData, 0, sizeof (*statData));
            statData->st_uid = FuseService::GetUserId();
            statData->st_gid = FuseService::GetGroupId();
            statData->st_atime = statData->st_mtime = statData->st_ctime = time (nullptr);

            if (std::strcmp (path, "/") == 0)
            {
                statData->st_mode = S_IFDIR | 0500;
                statData->st_nlink = 2;
                return 0;
            }

            if (!FuseService::CheckAccessRights())
                return -EACCES;

            if (path == FuseService::GetVolumeImagePath())
            {
                statData->st_mode = S_IFREG | 0600;
                statData->st_nlink = 1;
                statData->st_size = static_cast<off_t> (FuseService::GetVolumeSize());
                return 0;
            }

            if (path == FuseService::GetControlPath())
            {
                statData->st_mode = S_IFREG | 0600;
                statData->st_nlink = 1;
                statData->st_size = static_cast<off_t> (FuseService::GetControlFileContent()->Size());
                return 0;
            }

            return -ENOENT;
        }
        catch (...)
        {
            return FuseService::ExceptionToErrorCode();
        }
    }

    static int fuse_service_open (const char* path, struct fuse_file_info* fileInfo)
    {
        try
        {
            if (!FuseService::CheckAccessRights())
                return -EACCES;

            if (path == FuseService::GetVolumeImagePath())
                return 0;

            // Past the page cache, so that every read sees the current counters.
            if (path == FuseService::GetControlPath())
            {
                fileInfo->direct_io = 1;
                return 0;
            }

            return -ENOENT;
        }
        catch (...)
        {
            return FuseService::ExceptionToErrorCode();
        }
    }

    static int fuse_service_read (const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*)
    {
        try
        {
            if (!FuseService::CheckAccessRights())
                return -EACCES;

            if (path == FuseService::GetVolumeImagePath())
                return ReadVolumeImage (buffer, size, offset);

            if (path == FuseService::GetControlPath())
                return ReadControlFile (buffer, size, offset);

            return -ENOENT;
        }
        catch (...)
        {
            return FuseService::ExceptionToErrorCode();
        }
    }

    static int fuse_service_write (const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info*)
    {
        try
        {
            if (!FuseService::CheckAccessRights())
                return -EACCES;

            if (path == FuseService::GetVolumeImagePath())
            {
                if (offset < 0)
                    throw ParameterIncorrect (SRC_POS);

                if (size > 0)
                    FuseService::WriteVolumeSectors (ConstBufferPtr (reinterpret_cast<const byte*> (buffer), size), static_cast<uint64> (offset));

                return static_cast<int> (size);
            }

            if (path == FuseService::GetControlPath())
            {
                // The devices named here are what the core, as root, later
                // unmounts and detaches: only root may name them.
                if (GetCallerUserId() != 0)
                    return -EACCES;

                if (!FuseService::ReceiveAuxDeviceInfo (ConstBufferPtr (reinterpret_cast<const byte*> (buffer), size)))
                    return -EACCES;

                return static_cast<int> (size);
            }

            return -ENOENT;
        }
        catch (...)
        {
            return FuseService::ExceptionToErrorCode();
        }
    }

    // What the filesystem inside flushes reaches the host's disk: its
    // journal relies on it. Any failure of the host's sync is an I/O error.
    static int SyncVolumeImage (const char* path)
    {
        if (!FuseService::CheckAccessRights())
            return -EACCES;

        if (path == FuseService::GetVolumeImagePath())
        {
            try
            {
                FuseService::SyncVolumeHost();
            }
            catch (...)
            {
                FuseService::ExceptionToErrorCode();
                return -EIO;
            }
            return 0;
        }

        if (path == FuseService::GetControlPath())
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
            return FuseService::ExceptionToErrorCode();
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
            return FuseService::ExceptionToErrorCode();
        }
    }

    static int fuse_service_opendir (const char* path, struct fuse_file_info*)
    {
        try
        {
            if (!FuseService::CheckAccessRights())
                return -EACCES;

            if (std::strcmp (path, "/") == 0)
                return 0;

            return -ENOENT;
        }
        catch (...)
        {
            return FuseService::ExceptionToErrorCode();
        }
    }

    static int fuse_service_readdir (const char* path, void* buffer, fuse_fill_dir_t filler, off_t, struct fuse_file_info*)
    {
        try
        {
            if (!FuseService::CheckAccessRights())
                return -EACCES;

            if (std::strcmp (path, "/") != 0)
                return -ENOENT;

            filler (buffer, ".", nullptr, 0);
            filler (buffer, "..", nullptr, 0);
            filler (buffer, FuseService::GetVolumeImagePath().c_str() + 1, nullptr, 0);
            filler (buffer, FuseService::GetControlPath().c_str() + 1, nullptr, 0);
            return 0;
        }
        catch (...)
        {
            return FuseService::ExceptionToErrorCode();
        }
    }

    static int fuse_service_access (const char*, int)
    {
        try
        {
            return FuseService::CheckAccessRights() ? 0 : -EACCES;
        }
        catch (...)
        {
            return FuseService::ExceptionToErrorCode();
        }
    }

    static void* fuse_service_init ()
    {
        try
        {
            // Only the watcher ends the service, by dismounting the volume.
            signal (SIGINT, SIG_IGN);
            signal (SIGQUIT, SIG_IGN);
            signal (SIGTERM, SIG_IGN);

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
            FuseService::CloseMountedVolume();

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

    SharedPtr<Volume> FuseService::MountedVolume;
    VolumeInfo FuseService::OpenVolumeInfo;
    Mutex FuseService::OpenVolumeInfoMutex;
    VolumeSlotNumber FuseService::SlotNumber = 0;
    uid_t FuseService::UserId = 0;
    gid_t FuseService::GroupId = 0;
    std::unique_ptr<Pipe> FuseService::SignalHandlerPipe;
    int (*FuseService::HostSync) (int descriptor) = fdatasync;

    bool FuseService::CheckAccessRights ()
    {
        const uid_t caller = GetCallerUserId();
        return caller == 0 || caller == UserId;
    }

    void FuseService::CloseMountedVolume ()
    {
        if (!MountedVolume)
            return;

        // The descriptor goes now, even while other holders of the file remain.
        const SharedPtr<File> hostFile = MountedVolume->GetFile();
        if (hostFile)
            hostFile->Close();

        MountedVolume.Reset();
    }

    int FuseService::ExceptionToErrorCode ()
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

    SharedPtr<Buffer> FuseService::GetControlFileContent ()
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

    void FuseService::SyncVolumeHost ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        if (HostSync (MountedVolume->GetFile()->GetDescriptor()) == -1)
            throw SystemException (SRC_POS, MountedVolume->GetFile()->GetPath());
    }

    uint32 FuseService::GetVolumeSectorSize ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        return MountedVolume->GetSectorSize();
    }

    uint64 FuseService::GetVolumeSize ()
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        return MountedVolume->GetSize();
    }

    void FuseService::Mount (SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber, const std::string& fuseMountPoint)
    {
        // default_permissions: the kernel answers some queries from its
        // attribute cache without asking the server, so it must apply the
        // files' own modes too, or another user could learn the volume's
        // size. big_writes and max_write: without them every write reaches
        // the server as one 4 KiB request.
        ExecFunctor functor (openVolume, slotNumber);
        Process::Execute ("fuse", { "varnholde", fuseMountPoint, "-o", "allow_other,default_permissions,big_writes,max_write=131072" }, -1, &functor);

        const FilePath controlPath (fuseMountPoint + GetControlPath());
        try
        {
            for (int check = 1; ; ++check)
            {
                try
                {
                    if (controlPath.GetType() == FilesystemPathType::RegularFile)
                        break;

                    // Something else stands there: waited for as for a
                    // missing file, but not for ever.
                    if (check == ControlFileCheckCount)
                        throw TimeOut (SRC_POS, std::wstring (controlPath));
                }
                catch (...)
                {
                    if (check == ControlFileCheckCount)
                        throw;
                }

                Thread::Sleep (ControlFileCheckInterval);
            }
        }
        catch (...)
        {
            // The server is mounted but does not serve; nobody else would
            // take it down, and its directory would stay busy.
            try
            {
                Process::Execute ("umount", { "--", fuseMountPoint });
            }
            catch (...)
            {
            }
            throw;
        }

        // Only the server started here is listened to: its record carries
        // the number it was given.
        SharedPtr<File> controlFile (new File);
        controlFile->Open (controlPath, File::FileOpenMode::ExistingReadOnly);
        const SharedPtr<VolumeInfo> served = Serializable::DeserializeNew<VolumeInfo> (SharedPtr<Stream> (new FileStream (controlFile)));
        if (served->SerialInstanceNumber != functor.GetSerialInstanceNumber())
            throw ParameterIncorrect (SRC_POS);
    }

    FuseService::ExecFunctor::ExecFunctor (SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber)
        : OpenVolume (openVolume), SlotNumber (slotNumber)
    {
        timeval now;
        gettimeofday (&now, nullptr);
        ServerSerialInstanceNumber = static_cast<uint64> (now.tv_sec) * 1000000 + static_cast<uint64> (now.tv_usec);
    }

    void FuseService::OnSignal (int)
    {
        try
        {
            const SharedPtr<VolumeInfo> mountedVolume = Core->GetMountedVolume (SlotNumber);
            if (mountedVolume)
                Core->DismountVolume (mountedVolume, true, false);
        }
        catch (...)
        {
        }

        _exit (0);
    }

    void FuseService::ReadVolumeSectors (const BufferPtr& buffer, uint64 byteOffset)
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        MountedVolume->ReadSectors (buffer, byteOffset);
    }

    bool FuseService::ReceiveAuxDeviceInfo (const ConstBufferPtr& buffer)
    {
        // Checked and taken under one lock: of two writes at once, one wins.
        ScopeLock lock (OpenVolumeInfoMutex);
        if (!std::wstring (OpenVolumeInfo.VirtualDevice).empty())
            return false;

        std::wstring virtualDevice;
        std::wstring loopDevice;
        try
        {
            Serializer serializer (SharedPtr<Stream> (new MemoryStream (buffer)));
            virtualDevice = StringConverter::ToWide (serializer.DeserializeString ("VirtualDevice"));
            loopDevice = StringConverter::ToWide (serializer.DeserializeString ("LoopDevice"));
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

        // The watcher takes these devices down should this server die. One
        // small write to a pipe is whole; a watcher gone takes nothing.
        if (SignalHandlerPipe)
        {
            while (write (SignalHandlerPipe->GetWriteFD(), buffer.GetData(), buffer.Size()) == -1 && errno == EINTR)
            {
            }
        }
        return true;
    }

    void FuseService::SendAuxDeviceInfo (const DirectoryPath& fuseMountPoint, const DevicePath& virtualDevice, const DevicePath& loopDevice)
    {
        File controlFile;
        controlFile.Open (FilePath (std::wstring (fuseMountPoint) + StringConverter::ToWide (GetControlPath())), File::FileOpenMode::ExistingWriteOnly);

        MemoryStream* memoryStream = new MemoryStream;
        Serializer serializer ((SharedPtr<Stream> (memoryStream)));
        serializer.Serialize ("VirtualDevice", std::string (virtualDevice));
        serializer.Serialize ("LoopDevice", std::string (loopDevice));

        controlFile.Write (*memoryStream);
        controlFile.Close();
    }

    void FuseService::SetUserFromEnvironment ()
    {
        UserId = getuid();
        GroupId = getgid();

        // The user who asked through sudo owns the files. A number that does
        // not parse leaves that id, and the ones after it, as they are.
        uint32 sudoUserId;
        if (!SudoEnvironment::GetId ("SUDO_UID", sudoUserId))
            return;
        UserId = static_cast<uid_t> (sudoUserId);

        uint32 sudoGroupId;
        if (SudoEnvironment::GetId ("SUDO_GID", sudoGroupId))
            GroupId = static_cast<gid_t> (sudoGroupId);
    }

    void FuseService::WriteVolumeSectors (const ConstBufferPtr& buffer, uint64 byteOffset)
    {
        if (!MountedVolume)
            throw NotInitialized (SRC_POS);

        MountedVolume->WriteSectors (buffer, byteOffset);
    }

    void FuseService::ExecFunctor::operator() (int argc, char* argv[])
    {
        OpenVolumeInfo.SerialInstanceNumber = ServerSerialInstanceNumber;

        // This process is a fork of the caller of Mount: the caller's holders
        // of the volume came along with its memory but never run again here,
        // so the count they share would never fall to zero. The server takes
        // the object over under a count of its own; releasing it then
        // destroys the volume and wipes its keys, here and in the watcher.
        MountedVolume.Reset (OpenVolume.get());
        FuseService::SlotNumber = SlotNumber;
        SetUserFromEnvironment();

        setsid();
        SignalHandlerPipe.reset (new Pipe);

        const int nullDescriptor = open ("/dev/null", O_RDWR | O_CLOEXEC);
        if (nullDescriptor == -1)
            throw SystemException (SRC_POS, NullDevicePath);

        // Held back until the watcher has its handlers: a signal sent as soon
        // as the mount is in place must not end the watcher without a dismount.
        const sigset_t terminationSignals = GetTerminationSignals();
        sigset_t callerSignalMask;
        pthread_sigmask (SIG_BLOCK, &terminationSignals, &callerSignalMask);

        const pid_t watcherId = fork();
        if (watcherId == -1)
            throw SystemException (SRC_POS);

        if (watcherId == 0)
            RunWatcher (nullDescriptor, argv[1]);

        RunServer (argc, argv, callerSignalMask);
    }

    void FuseService::ExecFunctor::RunServer (int argc, char* argv[], const sigset_t& callerSignalMask)
    {
        // Held for the life of the server: its end tells the watcher.
        const int watcherEnd = SignalHandlerPipe->GetWriteFD();

        // Standard error stays the caller's for the FUSE library's messages
        // until the library has mounted and put /dev/null in its place.
        CloseDescriptorsExcept ({ STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, watcherEnd, MountedVolume->GetFile()->GetDescriptor() }, SRC_POS);
        pthread_sigmask (SIG_SETMASK, &callerSignalMask, nullptr);

        _exit (fuse_main_real_compat25 (argc, argv, &ServiceOperations, sizeof (ServiceOperations)));
    }

    void FuseService::ExecFunctor::RunWatcher (int nullDescriptor, const std::string& fuseMountPoint)
    {
        // What it takes to dismount the volume should its server die.
        SharedPtr<VolumeInfo> servedVolume (new VolumeInfo);
        servedVolume->SetFromVolume (*MountedVolume);
        servedVolume->SlotNumber = SlotNumber;
        servedVolume->AuxMountPoint = DirectoryPath (fuseMountPoint);

        // Only the server reads and writes the volume; no key stays here.
        CloseMountedVolume();

        const int serverEnd = SignalHandlerPipe->GetReadFD();
        for (int standardDescriptor = STDIN_FILENO; standardDescriptor <= STDERR_FILENO; ++standardDescriptor)
            dup2 (nullDescriptor, standardDescriptor);
        CloseDescriptorsExcept ({ STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, serverEnd }, SRC_POS);

        // The watcher lives as long as the mount: it must not keep the
        // caller's working directory busy.
        if (chdir ("/") == -1)
            throw SystemException (SRC_POS);

        // A second signal waits until the first one's dismount is over.
        const sigset_t terminationSignals = GetTerminationSignals();
        struct sigaction action;
        std::memset (&action, 0, sizeof (action));
        action.sa_handler = OnSignal;
        action.sa_mask = terminationSignals;
        sigaction (SIGINT, &action, nullptr);
        sigaction (SIGQUIT, &action, nullptr);
        sigaction (SIGTERM, &action, nullptr);
        pthread_sigmask (SIG_UNBLOCK, &terminationSignals, nullptr);

        // Ends when the server, holding the other end, has ended; the
        // server sends the devices over it once it has them.
        std::string deviceInfo;
        for (;;)
        {
            char chunk[256];
            const ssize_t count = read (serverEnd, chunk, sizeof (chunk));
            if (count > 0)
                deviceInfo.append (chunk, static_cast<size_t> (count));
            else if (count == 0 || errno != EINTR)
                break;
        }

        // A server that ends as it should has been unmounted first. One that
        // died leaves its mount, and what was built on it, to the watcher.
        pthread_sigmask (SIG_BLOCK, &terminationSignals, nullptr);
        try
        {
            if (!Core->IsMountPointAvailable (servedVolume->AuxMountPoint))
                DismountStrandedVolume (servedVolume, deviceInfo);
        }
        catch (...)
        {
        }

        _exit (0);
    }

    void FuseService::ExecFunctor::DismountStrandedVolume (SharedPtr<VolumeInfo> servedVolume, const std::string& deviceInfo)
    {
        if (!deviceInfo.empty())
        {
            Serializer serializer (SharedPtr<Stream> (new MemoryStream (ConstBufferPtr (reinterpret_cast<const byte*> (deviceInfo.data()), deviceInfo.size()))));
            servedVolume->VirtualDevice = StringConverter::ToWide (serializer.DeserializeString ("VirtualDevice"));
            servedVolume->LoopDevice = StringConverter::ToWide (serializer.DeserializeString ("LoopDevice"));
            servedVolume->MountPoint = Core->GetDeviceMountPoint (servedVolume->VirtualDevice);
        }

        // Forced: whatever still uses the filesystem must not keep the
        // dead mount in place.
        Core->DismountVolume (servedVolume, true, false);
    }
}
