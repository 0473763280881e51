#ifndef VARNHOLDE_CORE_FUSESERVICE_H
#define VARNHOLDE_CORE_FUSESERVICE_H

#include <csignal>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/Buffer.h"
#include "platform/FilesystemPath.h"
#include "platform/Mutex.h"
#include "platform/Pipe.h"
#include "platform/Process.h"
#include "platform/SharedPtr.h"
#include "volume/Volume.h"
#include "volume/VolumeInfo.h"
#include "volume/VolumeSlot.h"

namespace Varnholde
{
    // The FUSE server of one mounted volume. It runs in a process of its own
    // and serves two files in the auxiliary directory: "/volume", the
    // decrypted image, and "/control", the volume's serialised VolumeInfo,
    // which also takes one write naming the devices that carry the volume.
    // A watcher process beside it dismounts the volume on a termination signal.
    //
    // Both processes are forks of the caller of Mount, and the process that
    // forks them ends once the mount is in place. They keep none of the
    // caller's descriptors and none of its directories busy: the watcher
    // holds only its end of the pipe that links it to the server, the server
    // that pipe's other end, the volume's host and the FUSE device; standard
    // input, output and error are /dev/null. So the server is the one
    // process that holds the host open, and the watcher the one that holds
    // the other end of the server's pipe.
    //
    // The state below is that of the server process: one volume per process.
    class FuseService
    {
    public:
        // Starts the server for the volume on the directory and returns once
        // "/control" is served. A mount that fails is ExecutedProcessFailed
        // with the FUSE library's error output; a server that mounts but
        // does not serve "/control" within about 5 seconds is unmounted
        // again. The caller must not run the encryption thread pool: the
        // forked server would take it for running, without its workers.
        static void Mount (SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber, const std::string& fuseMountPoint);
        // Tells the server of that directory which devices now carry its
        // volume. The server takes this once, and from root only.
        static void SendAuxDeviceInfo (const DirectoryPath& fuseMountPoint, const DevicePath& virtualDevice, const DevicePath& loopDevice);
        static std::string GetVolumeImagePath () { return "/volume"; }
        static std::string GetControlPath () { return "/control"; }

        // What the FUSE operations of the server use.

        // Whether the process that made the current FUSE request is root or
        // the mounting user.
        static bool CheckAccessRights ();
        // The FUSE result for the exception being handled: call only inside
        // a catch block. Errors that point at a fault are written to the
        // system log; refusals the volume means to give are not. What has no
        // error number of its own is EIO.
        static int ExceptionToErrorCode ();
        static uint64 GetVolumeSize ();
        static uint32 GetVolumeSectorSize ();
        static void ReadVolumeSectors (const BufferPtr& buffer, uint64 byteOffset);
        static void WriteVolumeSectors (const ConstBufferPtr& buffer, uint64 byteOffset);
        // Makes what was written to the volume durable on its host (HostSync
        // of the host's descriptor); SystemException when that fails.
        static void SyncVolumeHost ();
        // fdatasync; a test puts a counting or failing stand-in here before
        // Mount, which the forked server keeps.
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

    protected:
        FuseService () = delete;

        // Runs in the child of Process::Execute: becomes the server, after
        // forking the watcher.
        class ExecFunctor : public ProcessExecFunctor
        {
        public:
            // The server's SerialInstanceNumber is taken here, in the caller,
            // which knows its own server by it.
            ExecFunctor (SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber);
            ~ExecFunctor () override { }

            uint64 GetSerialInstanceNumber () const { return ServerSerialInstanceNumber; }

            void operator() (int argc, char* argv[]) override;

        protected:
            [[noreturn]] void RunWatcher (int nullDescriptor, const std::string& fuseMountPoint);
            // Takes down a mount whose server died: its filesystem, devices,
            // auxiliary mount and directories, as DismountVolume would.
            static void DismountStrandedVolume (SharedPtr<VolumeInfo> servedVolume, const std::string& deviceInfo);
            [[noreturn]] void RunServer (int argc, char* argv[], const sigset_t& callerSignalMask);

            SharedPtr<Volume> OpenVolume;
            VolumeSlotNumber SlotNumber;
            uint64 ServerSerialInstanceNumber;
        };

        // The watcher's handler of SIGINT, SIGQUIT and SIGTERM.
        static void OnSignal (int signal);
        static void SetUserFromEnvironment ();

        static SharedPtr<Volume> MountedVolume;
        static VolumeInfo OpenVolumeInfo;
        static Mutex OpenVolumeInfoMutex;
        static VolumeSlotNumber SlotNumber;
        static uid_t UserId;
        static gid_t GroupId;
        static std::unique_ptr<Pipe> SignalHandlerPipe;
    };
}

#endif
