#ifndef VARNHOLDE_TESTS_SUPPORT_MOUNT_VOLUMEPROCESSES_H
#define VARNHOLDE_TESTS_SUPPORT_MOUNT_VOLUMEPROCESSES_H

#include <sys/types.h>

#include <string>

namespace Varnholde
{
    // One process as it was when found: its id and its start time, so that
    // an id the system has handed to another process since is not taken
    // for it.
    struct ProcessIdentity
    {
        ProcessIdentity () : Id (0), StartTime (0) { }

        // A live process (a zombie has ended); false for a default one.
        bool IsRunning () const;
        // SIGKILL, only while IsRunning.
        void Kill () const;
        void Signal (int signalNumber) const;
        explicit operator bool () const { return Id != 0; }

        pid_t Id;
        unsigned long long StartTime;
    };

    // The processes that serve a mounted volume, found in what the system
    // records of them rather than by name: the FUSE server is the process
    // that holds the volume file open; the watcher holds the other end of
    // a pipe the server holds. Either is a default identity when none is found.
    struct VolumeProcesses
    {
        static VolumeProcesses Find (const std::string& volumePath);

        ProcessIdentity Server;
        ProcessIdentity Watcher;
    };
}

#endif
