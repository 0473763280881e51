#ifndef VARNHOLDE_CORE_FUSE_FUSESERVER_H
#define VARNHOLDE_CORE_FUSE_FUSESERVER_H

#include <exception>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/Buffer.h"
#include "platform/Mutex.h"
#include "platform/Pipe.h"
#include "platform/SharedPtr.h"
#include "volume/Volume.h"
#include "volume/VolumeInfo.h"
#include "volume/VolumeSlot.h"

struct fuse_conn_info;

namespace Varnholde
{
    // The FUSE server of one mounted volume: its state, that of the server
    // process, one volume per process, and what its operations
    // (FuseServerOperations) ask of it. It serves "/volume" and "/control"
    // to root and the mounting user only.
    class FuseServer
    {
    public:
        // Runs the FUSE main loop on the arguments until the directory is
        // unmounted; its result is the process's exit status.
        static int Serve (int argc, char* argv[]);

        // The options the server mounts with, after "-o".
        static std::string GetMountOptions ();
        // Asks the kernel for requests side by side, of up to MaxRequestSize
        // each, and for no write-behind.
        static void NegotiateConnection (fuse_conn_info& connection);

        // The largest read or write the kernel sends in one request. Not
        // more: a request that finds others running is decrypted on its own
        // thread alone, so a megabyte of the loop device keeps every
        // processor busy only when it comes as several requests.
        static constexpr uint32 MaxRequestSize = 128 * 1024;
        // How far the kernel reads ahead of a reader through the page cache.
        static constexpr uint32 ReadAheadSize = 1024 * 1024;
        // Requests the kernel keeps in flight at once, and the FUSE threads
        // that serve them: a queue of 32, as a database keeps, finds a
        // thread for each.
        static constexpr uint32 MaxRequestsInFlight = 32;

        // Whether the process that made the current FUSE request is root or
        // the mounting user.
        static bool CheckAccessRights ();
        // The FUSE result for the exception being handled: call only inside
        // a catch block. Errors that point at a fault are written to the
        // system log; refusals the volume means to give are not. What has no
        // error number of its own is EIO.
        static int ExceptionToErrorCode ();
        // Writes to the system log; never throws: an entry that cannot be
        // written is lost.
        static void LogException (const std::exception& ex);
        static uint64 GetVolumeSize ();
        static uint32 GetVolumeSectorSize ();
        static void ReadVolumeSectors (const BufferPtr& buffer, uint64 byteOffset);
        // Any range of bytes, cut at the volume's end: whole sectors are
        // decrypted straight into the buffer, anything else through the
        // sectors around it, in a buffer that is wiped when released. The
        // count read; none past the end or where the volume has no data.
        static size_t ReadVolumeBytes (const BufferPtr& buffer, uint64 byteOffset);
        // Whole sectors, encrypted in the caller's buffer.
        static void WriteVolumeSectors (const BufferPtr& buffer, uint64 byteOffset);
        // Makes what was written to the volume durable on its host (HostSync
        // of the host's descriptor); SystemException when that fails.
        static void SyncVolumeHost ();
        // fdatasync; a test puts a counting or failing stand-in here before
        // the mount, which the forked server keeps.
        static int (*HostSync) (int descriptor);
        // The serialised VolumeInfo, with the volume's current counters.
        static SharedPtr<Buffer> GetControlFileContent ();
        // Takes the device information once: false, and nothing changes,
        // when it was taken before. An empty virtual device or malformed
        // bytes are ParameterIncorrect.
        static bool ReceiveAuxDeviceInfo (const ConstBufferPtr& buffer);
        // Closes the volume's host and destroys the volume, which wipes its keys.
        static void CloseMountedVolume ();
        static uid_t GetUserId () { return UserId; }
        static gid_t GetGroupId () { return GroupId; }

    private:
        friend class FuseServerProcess;
        friend class FuseWatcher;

        FuseServer () = delete;

        // SUDO_UID and SUDO_GID as ProgramEnvironment gives them: a server
        // of the elevated service takes what that service kept of them.
        static void SetUserFromEnvironment ();

        static SharedPtr<Volume> MountedVolume;
        static VolumeInfo OpenVolumeInfo;
        static Mutex OpenVolumeInfoMutex;
        static VolumeSlotNumber SlotNumber;
        static uid_t UserId;
        static gid_t GroupId;
        // Links the server and its watcher.
        static std::unique_ptr<Pipe> SignalHandlerPipe;
    };
}

#endif
