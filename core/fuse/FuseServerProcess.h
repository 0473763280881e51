#ifndef VARNHOLDE_CORE_FUSE_FUSESERVERPROCESS_H
#define VARNHOLDE_CORE_FUSE_FUSESERVERPROCESS_H

#include <csignal>

#include "core/CoreBase.h"
#include "platform/Process.h"
#include "platform/SharedPtr.h"
#include "volume/Volume.h"
#include "volume/VolumeSlot.h"

namespace Varnholde
{
    // Runs in the child of Process::Execute and becomes the FUSE server of
    // the volume, after forking its watcher.
    //
    // Both processes are forks of the caller of the mount, and the process
    // that forks them ends once the mount is in place. They keep none of the
    // caller's descriptors and none of its directories busy: the watcher
    // holds only its end of the pipe that links it to the server, the server
    // that pipe's other end, the volume's host, its hold on the mount's
    // record and the FUSE device; standard
    // input, output and error are /dev/null. So the server is the one
    // process that holds the host open, and the watcher the one that holds
    // the other end of the server's pipe.
    class FuseServerProcess : public ProcessExecFunctor
    {
    public:
        // The server's SerialInstanceNumber is taken here, in the caller,
        // which knows its own server by it. The core is the one the watcher
        // dismounts the volume with. The server keeps the serving descriptor.
        FuseServerProcess (CoreBase& core, SharedPtr<Volume> openVolume, VolumeSlotNumber slotNumber, int servingDescriptor);
        ~FuseServerProcess () override { }

        uint64 GetSerialInstanceNumber () const { return ServerSerialInstanceNumber; }

        void operator() (int argc, char* argv[]) override;

    protected:
        [[noreturn]] void RunServer (int argc, char* argv[], const sigset_t& callerSignalMask);

        CoreBase& WatcherCore;
        SharedPtr<Volume> OpenVolume;
        VolumeSlotNumber SlotNumber;
        int ServingDescriptor;
        uint64 ServerSerialInstanceNumber;
    };
}

#endif
