#ifndef VARNHOLDE_CORE_FUSE_FUSEWATCHER_H
#define VARNHOLDE_CORE_FUSE_FUSEWATCHER_H

#include <csignal>
#include <string>

#include "core/CoreBase.h"
#include "platform/SharedPtr.h"
#include "volume/VolumeInfo.h"

namespace Varnholde
{
    // The process beside a volume's FUSE server: it dismounts the volume
    // when told to end, and takes down what a server that died leaves.
    class FuseWatcher
    {
    public:
        // Becomes the watcher in a fork of the server process; never returns.
        [[noreturn]] static void Run (CoreBase& core, int nullDescriptor, const std::string& fuseMountPoint);
        // The signals on which the watcher dismounts the volume and the
        // server carries on.
        static sigset_t GetTerminationSignals ();

    private:
        FuseWatcher () = delete;

        // The handler of the termination signals.
        static void OnSignal (int signal);

        static CoreBase* WatcherCore;
        // The auxiliary mount point of the volume watched.
        static DirectoryPath WatchedMountPoint;
    };
}

#endif
