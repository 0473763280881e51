#include "core/fuse/FuseServerProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "core/fuse/FuseServer.h"
#include "core/fuse/FuseWatcher.h"
#include "platform/SystemException.h"

namespace Varnholde
{
    namespace
    {
        // Built ahead of any failure, which copying the path could disturb.
        const std::wstring NullDevicePath (L"/dev/null");

        // A process list (ps, top) and the holders the program names show
        // which slot's volume a process serves; -l gives the slot's volume.
        // The kernel keeps the first 15 characters. Nothing is allocated in
        // a process just forked.
        void NameProcess (VolumeSlotNumber slotNumber, const char* role)
        {
            char name[32];
            snprintf (name, sizeof (name), "vh-slot%llu%s", static_cast<unsigned long long> (slotNumber), role);
            prctl (PR_SET_NAME, name, 0, 0, 0);
        }
    }

    FuseServerProcess::FuseServerProcess (CoreBase& core, SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber, int servingDescriptor)
        : WatcherCore (core), OpenVolume (openVolume), SlotNumber (slotNumber), ServingDescriptor (servingDescriptor)
    {
        timeval now;
        gettimeofday (&now, nullptr);
        ServerSerialInstanceNumber = static_cast<uint64> (now.tv_sec) * 1000000 + static_cast<uint64> (now.tv_usec);
    }

    void FuseServerProcess::operator() (int argc, char* argv[])
    {
        FuseServer::OpenVolumeInfo.SerialInstanceNumber = ServerSerialInstanceNumber;

        // This process is a fork of the caller of Mount: the caller's holders
        // of the volume came along with its memory but never run again here,
        // so the count they share would never fall to zero. The server takes
        // the object over under a count of its own; releasing it then
        // destroys the volume and wipes its keys, here and in the watcher.
        FuseServer::MountedVolume.Reset (OpenVolume.get());
        FuseServer::SlotNumber = SlotNumber;
        FuseServer::SetUserFromEnvironment();

        setsid();
        NameProcess (SlotNumber, "");
        FuseServer::SignalHandlerPipe.reset (new Pipe);

        const int nullDescriptor = open ("/dev/null", O_RDWR | O_CLOEXEC);
        if (nullDescriptor == -1)
            throw SystemException (SRC_POS, NullDevicePath);

        // Held back until the watcher has its handlers: a signal sent as soon
        // as the mount is in place must not end the watcher without a dismount.
        const sigset_t terminationSignals = FuseWatcher::GetTerminationSignals();
        sigset_t callerSignalMask;
        pthread_sigmask (SIG_BLOCK, &terminationSignals, &callerSignalMask);

        const pid_t watcherId = fork();
        if (watcherId == -1)
            throw SystemException (SRC_POS);

        if (watcherId == 0)
        {
            NameProcess (SlotNumber, "-watch");
            FuseWatcher::Run (WatcherCore, nullDescriptor, argv[1]);
        }

        RunServer (argc, argv, callerSignalMask);
    }

    void FuseServerProcess::RunServer (int argc, char* argv[], const sigset_t& callerSignalMask)
    {
        // Held for the life of the server: its end tells the watcher.
        const int watcherEnd = FuseServer::SignalHandlerPipe->GetWriteFD();

        // Standard error stays the caller's for the FUSE library's messages
        // until the library has mounted and put /dev/null in its place.
        Process::CloseDescriptorsExcept ({ STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, watcherEnd, FuseServer::MountedVolume->GetFile()->GetDescriptor(),
            ServingDescriptor }, SRC_POS);
        pthread_sigmask (SIG_SETMASK, &callerSignalMask, nullptr);

        _exit (FuseServer::Serve (argc, argv));
    }
}
