#include "core/fuse/FuseWatcher.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "core/fuse/FuseServer.h"
#include "platform/Process.h"
#include "platform/SystemException.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        const int DeadServerDismountAttempts = 3;
        const int DeadServerDismountPauseMs = 500;
    }

    CoreBase* FuseWatcher::WatcherCore = nullptr;
    DirectoryPath FuseWatcher::WatchedMountPoint;

    sigset_t FuseWatcher::GetTerminationSignals ()
    {
        sigset_t signals;
        sigemptyset (&signals);
        sigaddset (&signals, SIGINT);
        sigaddset (&signals, SIGQUIT);
        sigaddset (&signals, SIGTERM);
        return signals;
    }

    void FuseWatcher::OnSignal (int)
    {
        // Its own volume, by its own mount: another volume may be listed in
        // the same slot.
        try
        {
            for (const SharedPtr<VolumeInfo>& mountedVolume : WatcherCore->GetMountedVolumes())
            {
                if (mountedVolume->AuxMountPoint == WatchedMountPoint)
                    WatcherCore->DismountVolume (mountedVolume, true, false);
            }
        }
        catch (...)
        {
        }

        _exit (0);
    }

    void FuseWatcher::Run (CoreBase& core, int nullDescriptor, const std::string& fuseMountPoint)
    {
        WatcherCore = &core;
        WatchedMountPoint = DirectoryPath (fuseMountPoint);

        // What it takes to dismount the volume should its server die.
        SharedPtr<VolumeInfo> servedVolume (new VolumeInfo);
        servedVolume->SetFromVolume (*FuseServer::MountedVolume);
        servedVolume->SlotNumber = FuseServer::SlotNumber;
        servedVolume->AuxMountPoint = DirectoryPath (fuseMountPoint);

        // Only the server reads and writes the volume; no key stays here.
        FuseServer::CloseMountedVolume();

        const int serverEnd = FuseServer::SignalHandlerPipe->GetReadFD();
        for (int standardDescriptor = STDIN_FILENO; standardDescriptor <= STDERR_FILENO; ++standardDescriptor)
            dup2 (nullDescriptor, standardDescriptor);
        Process::CloseDescriptorsExcept ({ STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, serverEnd }, SRC_POS);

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

        // Ends when the server, holding the other end, has ended.
        for (;;)
        {
            char ignored;
            const ssize_t count = read (serverEnd, &ignored, 1);
            if (count == 0 || (count == -1 && errno != EINTR))
                break;
        }

        // A server that ends as it should has been unmounted first. One that
        // died leaves its mount, and what was built on it, to the watcher,
        // which finds each part by what it is: forced, so that whatever still
        // uses the filesystem does not keep the dead mount in place.
        // Nobody else is left to finish it, so a dismount that something
        // held past its wait (a loop device still writing back what the
        // filesystem had cached, a mount namespace that copied the volume as
        // it started) is tried again; each try takes what the last one left.
        pthread_sigmask (SIG_BLOCK, &terminationSignals, nullptr);
        for (int attempt = 0; attempt < DeadServerDismountAttempts; ++attempt)
        {
            try
            {
                if (WatcherCore->IsMountPointAvailable (servedVolume->AuxMountPoint))
                    break;
                WatcherCore->DismountVolume (servedVolume, true, false);
                break;
            }
            catch (...)
            {
                Thread::Sleep (DeadServerDismountPauseMs);
            }
        }

        _exit (0);
    }
}
