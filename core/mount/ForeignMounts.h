#ifndef VARNHOLDE_CORE_MOUNT_FOREIGNMOUNTS_H
#define VARNHOLDE_CORE_MOUNT_FOREIGNMOUNTS_H

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "core/system/ProcessScan.h"

namespace Varnholde
{
    // Mounts of some devices in mount namespaces other than this process's:
    // a container, or a service with a private /tmp, that started while a
    // volume was mounted keeps a copy of its mounts, and with it the volume
    // in use after it has been unmounted here. Mounts are known by the
    // device numbers of their filesystems.
    class ForeignMounts
    {
    public:
        // The devices' mounts in every other namespace, as the mount table
        // of a process in each shows them.
        static ForeignMounts Find (const std::set<dev_t>& devices);

        bool IsEmpty () const { return Namespaces.empty(); }
        // The processes of the namespaces that hold such mounts.
        ProcessScan::ProcessSet GetProcesses () const;
        // Detaches each mount in its namespace, the deepest first. A mount
        // that is no longer of one of the devices is left; so is one that
        // cannot be detached, which Find then finds again.
        void Detach () const;

    private:
        struct Namespace
        {
            ino_t Id;
            ProcessScan::ProcessSet Processes;
            std::vector<std::string> MountPoints;
        };

        std::set<dev_t> Devices;
        std::vector<Namespace> Namespaces;
    };
}

#endif
